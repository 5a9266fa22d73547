// The host identity registry: binds each Device ID to the digest of the host token that first
// claimed it, and keeps that binding in a JSON file across restarts.
//
// Saving runs on a writer thread with group commit: every change made on the event loop is
// queued as a row update; the writer applies all queued updates to its own copy of the registry
// and rewrites the file once for the lot. A claim is answered only after the save that holds it
// has run, so a claim that was answered is on disk; a verification only moves `last_seen` and
// is answered at once, and a save holding nothing but verifications waits up to a second for
// more (a reconnect storm then costs a save per second, not one per host). The loop thread never
// does work that grows with the registry.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/object.hpp>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tolvane::relay {

class IdentityRegistry {
 public:
  IdentityRegistry(std::string path, bool require_token);
  // Saves what is still queued, then stops the writer thread.
  ~IdentityRegistry();
  IdentityRegistry(const IdentityRegistry&) = delete;
  IdentityRegistry& operator=(const IdentityRegistry&) = delete;

  // Reads the file. A missing, unreadable or malformed file, or one that holds anything but an
  // object, gives an empty registry without any message. Call before start().
  void load();

  // Starts the writer thread. Completions of saves are delivered on `loop`, the executor of the
  // thread that calls check() and wait_saved().
  void start(boost::asio::any_io_executor loop);

  // Finishes every queued save and stops the writer thread. Idempotent; blocks the caller.
  void stop();

  const std::string& path() const { return path_; }
  std::size_t size() const { return rows_.size(); }

  struct Outcome {
    bool accepted = false;
    // "claimed" or "verified" when accepted, the refusal reason otherwise.
    std::string_view text;
    // Non-zero when the answer must wait for wait_saved(save_ticket).
    std::uint64_t save_ticket = 0;
  };

  // The identity check for a trimmed 9-digit Device ID and a trimmed token. `now` is wall-clock
  // seconds since 1970. Loop thread only.
  Outcome check(std::string_view device_id, std::string_view token, std::int64_t now);

  // Completes once the save that holds `ticket` has run, whether it wrote the file or failed
  // (a failed save keeps the change queued for the next one). Loop thread only.
  boost::asio::awaitable<void> wait_saved(std::uint64_t ticket);

  // Blocks until every change queued so far has been through a save. For tests and shutdown.
  void flush();

  // Writes `rows` in the registry file format to `path` through "<path>.tmp" and an atomic
  // rename. Returns the failure's text, or an empty string on success.
  static std::string save_file(const std::string& path, const boost::json::object& rows);

  // The registry file's text for `rows`.
  static std::string file_text(const boost::json::object& rows);

 private:
  std::uint64_t enqueue(std::string_view device_id, const boost::json::value& row, bool claim);
  void writer_main();
  void on_saved(std::uint64_t ticket);

  const std::string path_;
  const bool require_token_;

  // Loop thread.
  boost::json::object rows_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t completed_on_loop_ = 0;
  std::multimap<std::uint64_t, boost::asio::steady_timer*> waiters_;
  boost::asio::any_io_executor loop_;

  // Shared with the writer thread.
  std::mutex mutex_;
  std::condition_variable wake_writer_;
  std::condition_variable saved_;
  std::vector<std::pair<std::string, boost::json::value>> queued_;
  std::uint64_t queued_ticket_ = 0;
  bool claim_queued_ = false;
  std::uint64_t saved_ticket_ = 0;
  bool stopping_ = false;

  // Writer thread.
  boost::json::object disk_;
  std::thread writer_;
};

}  // namespace tolvane::relay
