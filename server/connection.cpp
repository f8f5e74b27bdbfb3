/*
 * Limits connections in time and number, and writes raw HTTP replies for those that end early. One
 * thread shuts connections whose deadline has passed, while a pool either queues a connection or
 * runs it on the caller's thread as refused. Thread-local variables tie the pieces together: a
 * Watch sets them on the thread that serves a connection, and head_arrived(), reply_sent() and
 * reply_and_close() find the connection there, so they must run on that thread while the Watch
 * lives.
 */
#include "connection.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/socket.hpp"

namespace carrivo::server {

namespace {

using Clock = std::chrono::steady_clock;

// The entry pointer stays valid while other connections come and go, because a std::list never
// moves its nodes.
thread_local HeadDeadlines* t_deadlines = nullptr;
thread_local HeadDeadlines::Entry* t_entry = nullptr;
thread_local socket_t t_socket = INVALID_SOCKET;
thread_local bool t_refusing = false;

// A refused body is read and dropped for this long at most, and this much at most, after the reply.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = std::size_t{16} << 20;

namespace sock = platform::socket;

// The library's socket_t (a descriptor, or a Windows SOCKET) and the platform layer's Socket.
sock::Socket os(socket_t s) { return static_cast<sock::Socket>(s); }

socket_t duplicate(socket_t s) {
  const sock::Socket d = sock::duplicate(os(s));
  return d == sock::kInvalid ? INVALID_SOCKET : static_cast<socket_t>(d);
}
void close_handle(socket_t s) { sock::close(os(s)); }
void shut_both(socket_t s) { sock::shutdown_both(os(s)); }
void shut_send(socket_t s) { sock::shutdown_send(os(s)); }
bool send_some(socket_t s, const char* data, std::size_t n, std::size_t& sent) {
  return sock::send_some(os(s), data, n, sent);
}
void set_receive_timeout(socket_t s, std::chrono::milliseconds t) { sock::set_receive_timeout(os(s), t); }
// Bytes received, 0 at the end, sock::kTimedOut on a receive time-out, sock::kFailed on a failure.
long receive_some(socket_t s, char* buf, std::size_t n) { return sock::receive_some(os(s), buf, n); }

bool send_all(socket_t s, std::string_view data) {
  while (!data.empty()) {
    std::size_t sent = 0;
    if (!send_some(s, data.data(), data.size(), sent)) return false;
    data.remove_prefix(sent);
  }
  return true;
}

std::string_view reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 503: return "Service Unavailable";
    default: return status < 400 ? "OK" : status < 500 ? "Client Error" : "Server Error";
  }
}

std::string reply_text(const httplib::Response& res) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", res.status, reason(res.status));
  for (const auto& [name, value] : res.headers) {
    // These three are written below from the actual body and the decision to close; copying them
    // as well could send two contradicting values.
    if (name == "Content-Length" || name == "Connection" || name == "Keep-Alive") continue;
    out += fmt::format("{}: {}\r\n", name, value);
  }
  out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", res.body.size());
  out += res.body;
  return out;
}

}  // namespace

// The thread starts here and uses the other members at once, so thread_ must stay the last one
// declared: members are initialised in that order.
HeadDeadlines::HeadDeadlines(std::chrono::milliseconds deadline)
    : deadline_(deadline), thread_([this] { run(); }) {}

HeadDeadlines::~HeadDeadlines() {
  {
    std::lock_guard g(mutex_);
    // Set under the mutex, so that run() cannot miss the wake-up between testing stop_ and
    // starting to wait.
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void HeadDeadlines::run() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    const auto now = Clock::now();
    // The sleep is never longer than one deadline, so a new entry needs no wake-up. With a
    // deadline of 10 s and a sleep begun at 0, an entry added at 4 is due at 14; the thread wakes
    // at 10 and then sleeps until 14.
    auto next = now + deadline_;
    for (Entry& e : entries_) {
      if (!e.armed) continue;
      if (e.due <= now) {
        // The library's read then fails and it ends the connection.
        shut_both(e.sock);
        // The entry stays listed until its Watch ends; disarmed, it is not shut again on the next
        // round.
        e.armed = false;
      } else {
        next = std::min(next, e.due);
      }
    }
    wake_.wait_until(lock, next);
  }
}

HeadDeadlines::Watch::Watch(HeadDeadlines& owner, socket_t accepted) : owner_(owner), accepted_(accepted) {
  t_socket = accepted;
  const socket_t own = duplicate(accepted);
  // Without a second handle the connection is served with no deadline; t_socket is already set, so
  // reply_and_close() still works.
  if (own == INVALID_SOCKET) return;
  std::lock_guard g(owner_.mutex_);
  entry_ = owner_.entries_.insert(owner_.entries_.end(), Entry{own, Clock::now() + owner_.deadline_, true});
  watched_ = true;
  t_deadlines = &owner_;
  t_entry = &*entry_;
}

HeadDeadlines::Watch::~Watch() {
  t_socket = INVALID_SOCKET;
  if (!watched_) return;
  socket_t own = INVALID_SOCKET;
  {
    std::lock_guard g(owner_.mutex_);
    own = entry_->sock;
    // The entry leaves the list before its handle is closed, so run() cannot shut a handle that is
    // already closed.
    owner_.entries_.erase(entry_);
    t_deadlines = nullptr;
    t_entry = nullptr;
  }
  close_handle(own);
}

void HeadDeadlines::head_arrived() {
  if (!t_deadlines) return;
  std::lock_guard g(t_deadlines->mutex_);
  // Time spent on the body and the handler does not count against the deadline.
  t_entry->armed = false;
}

void HeadDeadlines::reply_sent() {
  if (!t_deadlines) return;
  {
    std::lock_guard g(t_deadlines->mutex_);
    t_entry->armed = true;
    t_entry->due = Clock::now() + t_deadlines->deadline_;
  }
  t_deadlines->wake_.notify_all();
}

BoundedPool::BoundedPool(std::size_t workers, std::size_t max_waiting) : max_waiting_(max_waiting) {
  for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

BoundedPool::~BoundedPool() { shutdown(); }

void BoundedPool::enqueue(std::function<void()> fn) {
  {
    std::lock_guard g(mutex_);
    // With 4 workers and 8 waiting places, 12 connections are held and the next is refused, even
    // if no worker has yet taken one from the queue.
    if (serving_ + waiting_.size() < threads_.size() + max_waiting_) {
      waiting_.push_back(std::move(fn));
      ready_.notify_one();
      return;
    }
  }
  t_refusing = true;
  // Runs on the calling thread and outside the lock, so the workers can go on taking and finishing
  // connections meanwhile.
  fn();
  t_refusing = false;
}

void BoundedPool::shutdown() {
  {
    std::lock_guard g(mutex_);
    // Threads can be joined only once; this lets the destructor follow an explicit shutdown().
    if (stop_) return;
    stop_ = true;
  }
  ready_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void BoundedPool::work() {
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return stop_ || !waiting_.empty(); });
      // Reached with an empty queue only when stopping, so connections already queued are still
      // served before shutdown() returns.
      if (waiting_.empty()) return;
      fn = std::move(waiting_.front());
      waiting_.pop_front();
      ++serving_;
    }
    fn();
    std::lock_guard g(mutex_);
    --serving_;
  }
}

bool refusing_connection() { return t_refusing; }

void refuse_connection(socket_t sock) {
  httplib::Response res;
  res.status = 503;
  res.set_header("Content-Type", "application/json");
  res.body = R"({"error":"busy","message":"too many connections"})";
  (void)send_all(sock, reply_text(res));
  shut_both(sock);
  close_handle(sock);
}

void reply_and_close(const httplib::Response& res) {
  const socket_t s = t_socket;
  if (s != INVALID_SOCKET && send_all(s, reply_text(res))) {
    // Only the sending side ends: the client sees the end of the reply while its remaining bytes
    // can still be received.
    shut_send(s);
    // A short time-out brings the loop back to its clock, so a silent client cannot hold it much
    // beyond kLinger.
    set_receive_timeout(s, std::chrono::milliseconds(200));
    const auto until = Clock::now() + kLinger;
    std::vector<char> buf(64 * 1024);
    std::size_t dropped = 0;
    while (Clock::now() < until && dropped < kLingerBytes) {
      const long n = receive_some(s, buf.data(), buf.size());
      if (n == 0 || n == sock::kFailed) break;
      if (n == sock::kTimedOut) continue;  // look at the clock again
      dropped += static_cast<std::size_t>(n);
    }
  }
  // Thrown whether or not the reply went out.
  throw DropConnection{};
}

}  // namespace carrivo::server
