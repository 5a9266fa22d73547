/*
 * Creates a uniquely named folder under the system temporary directory with mkdtemp and deletes it
 * recursively on destruction, ignoring errors.
 */
#include "temp_dir.h"

#include <stdlib.h>

#include <stdexcept>
#include <string>

namespace tolvane::test {

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "tolvane-test-XXXXXX").string();
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace tolvane::test
