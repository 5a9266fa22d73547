/*
 * Keeps Device ID rows on the loop thread and hands every change to a writer thread that saves
 * them in batches. check() updates rows_ and calls enqueue(), which copies the row into queued_
 * under mutex_ with a rising ticket. writer_main() swaps the queue out, applies it to its own
 * disk_, and writes the file with save_file(). It then records saved_ticket_ for flush() and posts
 * on_saved() to the loop, which wakes the wait_saved() coroutines whose tickets are covered.
 * load() must run before start(), because start() copies rows_ into disk_.
 */
#include "identity_registry.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "tolvane/common/crypto.h"
#include "tolvane/common/json_writer.h"
#include "tolvane/common/protocol.h"

namespace tolvane::relay {
namespace asio = boost::asio;

namespace {

// Compared against code_points(token), not the byte length.
constexpr std::size_t kMinTokenChars = 24;
constexpr std::string_view kClaimed = "claimed";
constexpr std::string_view kVerified = "verified";
constexpr std::chrono::seconds kVerificationDelay{1};

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx); for "é" (C3 A9) that gives
// 1, and malformed input is counted the same way without checking.
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string errno_text(const std::string& what, int err) {
  return std::string(std::strerror(err)) + ": '" + what + "'";
}

}  // namespace

IdentityRegistry::IdentityRegistry(std::string path, bool require_token)
    : path_(std::move(path)), require_token_(require_token) {}

IdentityRegistry::~IdentityRegistry() { stop(); }

void IdentityRegistry::load() {
  std::ifstream in(path_, std::ios::binary);
  if (!in) return;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return;
  rows_ = std::move(v.as_object());
}

void IdentityRegistry::start(asio::any_io_executor loop) {
  loop_ = std::move(loop);
  // disk_ starts as a copy of the loaded rows, so the first save writes them back together with
  // the new ones.
  disk_ = rows_;
  writer_ = std::thread([this] { writer_main(); });
}

void IdentityRegistry::stop() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so the writer cannot miss it between testing its predicate and going to
    // sleep.
    stopping_ = true;
  }
  wake_writer_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void IdentityRegistry::flush() {
  std::unique_lock lock(mutex_);
  const auto target = queued_ticket_;
  // Waits for the last ticket queued when the call began; once the writer has been joined the
  // predicate is true, so flush() after stop() returns at once.
  saved_.wait(lock, [&] { return saved_ticket_ >= target || !writer_.joinable(); });
}

IdentityRegistry::Outcome IdentityRegistry::check(std::string_view device_id, std::string_view token,
                                                  std::int64_t now) {
  // Refused before any lookup, so a short token leaves rows_ untouched; with require_token_ false
  // an empty token passes.
  if (require_token_ && code_points(token) < kMinTokenChars) return {false, text::kTokenRequired};
  // An empty token is stored and compared as an empty digest rather than hashed.
  const std::string digest = token.empty() ? std::string() : crypto::sha256_hex(token);

  auto* row = rows_.if_contains(device_id);
  if (!row) {
    boost::json::object fresh;
    fresh["created_at"] = now;
    fresh["last_seen"] = now;
    fresh["token_sha256"] = digest;
    auto& stored = rows_[device_id] = std::move(fresh);
    // The claim's ticket goes back to the caller to wait on, and claim=true cuts short the
    // writer's batching delay.
    return {true, kClaimed, enqueue(device_id, stored, true)};
  }
  // A hand-edited row that is not what the relay writes proves nothing about the token.
  if (!row->is_object()) return {false, text::kDeviceIdClaimed};
  auto& obj = row->as_object();
  std::string_view stored_digest;
  if (const auto* t = obj.if_contains("token_sha256")) {
    // A non-string digest is refused, while a row with no token_sha256 at all compares as an empty
    // digest.
    if (!t->is_string()) return {false, text::kDeviceIdClaimed};
    stored_digest = t->get_string();
  }
  if (!crypto::constant_time_equal(stored_digest, digest)) return {false, text::kDeviceIdClaimed};
  obj["last_seen"] = now;
  // The updated row is still queued for saving, but ticket 0 lets the answer go out without
  // waiting.
  enqueue(device_id, *row, false);
  return {true, kVerified, 0};
}

std::uint64_t IdentityRegistry::enqueue(std::string_view device_id, const boost::json::value& row, bool claim) {
  // next_ticket_ is only touched on the loop thread, so it needs no lock; tickets start at 1,
  // leaving 0 to mean no wait.
  std::uint64_t ticket = ++next_ticket_;
  {
    std::lock_guard lock(mutex_);
    queued_.emplace_back(std::string(device_id), boost::json::value(row));
    queued_ticket_ = ticket;
    // Stays set until the writer takes the batch, so a single claim among many verifications makes
    // the whole batch skip the delay.
    claim_queued_ = claim_queued_ || claim;
  }
  wake_writer_.notify_one();
  return ticket;
}

asio::awaitable<void> IdentityRegistry::wait_saved(std::uint64_t ticket) {
  // completed_on_loop_ is the highest ticket on_saved() has handled, so an already covered ticket
  // returns without waiting.
  if (ticket == 0 || ticket <= completed_on_loop_) co_return;
  // A timer that never expires serves as the wake-up: on_saved() cancels it, which ends the wait
  // below.
  asio::steady_timer timer(loop_, asio::steady_timer::time_point::max());
  auto it = waiters_.emplace(ticket, &timer);
  // The entry must not outlive the timer if this coroutine is destroyed mid-wait.
  struct Erase {
    IdentityRegistry* self;
    std::multimap<std::uint64_t, asio::steady_timer*>::iterator it;
    bool done = false;
    ~Erase() {
      if (!done) self->waiters_.erase(it);
    }
  } erase{this, it};
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  erase.done = true;  // on_saved removed it before cancelling
}

void IdentityRegistry::on_saved(std::uint64_t ticket) {
  if (ticket <= completed_on_loop_) return;
  completed_on_loop_ = ticket;
  auto end = waiters_.upper_bound(ticket);
  std::vector<asio::steady_timer*> ready;
  // Every waiter up to and including ticket is taken out of waiters_ before any timer is
  // cancelled, which is what lets wait_saved() mark its entry done without erasing it.
  for (auto it = waiters_.begin(); it != end; ++it) ready.push_back(it->second);
  waiters_.erase(waiters_.begin(), end);
  for (auto* t : ready) t->cancel();
}

void IdentityRegistry::writer_main() {
  std::vector<std::pair<std::string, boost::json::value>> batch;
  for (;;) {
    std::uint64_t ticket;
    {
      std::unique_lock lock(mutex_);
      wake_writer_.wait(lock, [&] { return stopping_ || !queued_.empty(); });
      // Reaching here with an empty queue means stopping_ is set, so the thread ends only after
      // every queued change has been through a save.
      if (queued_.empty()) break;
      // A batch of verifications only waits up to kVerificationDelay for more, leaving early when
      // a claim arrives or stop() is called.
      if (!claim_queued_)
        wake_writer_.wait_for(lock, kVerificationDelay, [&] { return stopping_ || claim_queued_; });
      batch.swap(queued_);
      // The last ticket queued covers every row in this batch, because each enqueue raises it.
      ticket = queued_ticket_;
      claim_queued_ = false;
    }
    // disk_ belongs to this thread alone, so applying the batch and rendering the file happen
    // without holding mutex_.
    for (auto& [id, row] : batch) disk_[id] = std::move(row);
    batch.clear();
    if (auto error = save_file(path_, disk_); !error.empty()) {
      // One line per failed save; the rows stay in disk_ and go out with the next save.
      std::string line = "WARN registry save failed: " + error + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
    {
      std::lock_guard lock(mutex_);
      saved_ticket_ = ticket;
    }
    saved_.notify_all();
    // waiters_ and completed_on_loop_ are loop-thread state, so completion reaches them by a post;
    // loop_ is empty until start().
    if (loop_) asio::post(loop_, [this, ticket] { on_saved(ticket); });
  }
  // One last wake for flush() callers, whose predicate also ends once writer_ is no longer
  // joinable.
  saved_.notify_all();
}

std::string IdentityRegistry::file_text(const boost::json::object& rows) {
  std::string out;
  json::write(out, rows, {json::Style::kIndented, true});
  return out;
}

std::string IdentityRegistry::save_file(const std::string& path, const boost::json::object& rows) {
  namespace fs = std::filesystem;
  const fs::path target(path);
  std::error_code fec;
  if (target.has_parent_path()) {
    // Missing parent folders are created first, as the test's "sub" folder relies on.
    fs::create_directories(target.parent_path(), fec);
    if (fec) return fec.message() + ": '" + target.parent_path().string() + "'";
  }
  // Writing a sibling file and renaming it over the target means readers see either the old file
  // or the whole new one.
  const std::string tmp = path + ".tmp";
  const std::string text = file_text(rows);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno_text(tmp, errno);
  std::size_t done = 0;
  // write() may write fewer bytes than asked, so it loops until everything is out; EINTR retries
  // without closing.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return errno_text(tmp, err);
    }
    done += static_cast<std::size_t>(n);
  }
  // The claim is answered as saved only after this returns, so it must survive a power cut.
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return errno_text(tmp, err);
  }
  if (::close(fd) != 0) return errno_text(tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return errno_text(path, errno);
  return {};
}

}  // namespace tolvane::relay
