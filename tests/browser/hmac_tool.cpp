// Prints the desktop side's challenge digest for the browser tests, so that the page's two HMAC
// implementations are compared with the one the host really uses. Reads lines of
// "<key as hex> <message as hex>" on standard input and writes one digest per line.
#include <iostream>
#include <string>

#include "tolvane/common/crypto.h"

namespace {

std::string from_hex(const std::string& hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace

int main() {
  std::string key_hex;
  std::string data_hex;
  while (std::cin >> key_hex >> data_hex) {
    // "-" stands for empty input, which a whitespace-separated line cannot carry.
    const std::string key = key_hex == "-" ? std::string() : from_hex(key_hex);
    const std::string data = data_hex == "-" ? std::string() : from_hex(data_hex);
    std::cout << tolvane::crypto::hmac_sha256_hex(key, data) << '\n';
  }
  return 0;
}
