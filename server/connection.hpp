// What one connection may hold of the stand-in server: a request head must arrive whole within a
// deadline, the connections held (served or waiting for a worker) are capped, and a request whose
// body the server will not read ends its connection instead of being read to its declared end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

namespace carrivo::server {

// Ends a connection without any reply: thrown by a handler, caught where the socket is owned.
struct DropConnection : std::exception {
  const char* what() const noexcept override { return "connection dropped on purpose"; }
};

// Cuts a connection whose request head has not arrived whole in time: a client that drips one byte
// now and then would otherwise hold a worker for as long as it likes, and a few dozen of them stop
// the server from answering anyone. The time runs from the connection's start or from the end of
// its previous reply.
class HeadDeadlines {
 public:
  struct Entry {
    socket_t sock;
    std::chrono::steady_clock::time_point due;
    bool armed;
  };

  explicit HeadDeadlines(std::chrono::milliseconds deadline);
  ~HeadDeadlines();
  HeadDeadlines(const HeadDeadlines&) = delete;
  HeadDeadlines& operator=(const HeadDeadlines&) = delete;

  // Watches the connection served on this thread for its life. The server hands `socket()` to the
  // library, which closes it; the watch keeps its own handle of the connection, so that a deadline
  // never reaches a socket number the system has handed out again.
  class Watch {
   public:
    Watch(HeadDeadlines& owner, socket_t accepted);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    socket_t socket() const { return accepted_; }

   private:
    HeadDeadlines& owner_;
    socket_t accepted_;
    std::list<Entry>::iterator entry_;
    bool watched_ = false;
  };

  // For the connection of this thread: its request head has arrived; its reply has been sent.
  static void head_arrived();
  static void reply_sent();

 private:
  void run();
  std::chrono::milliseconds deadline_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::list<Entry> entries_;
  bool stop_ = false;
  std::thread thread_;
};

// The server's workers with a bounded queue of connections waiting for one: a connection beyond
// it is answered 503 at once and closed (`refusing_connection()` tells the server so). The cap
// counts the connections held, served or waiting, so that a worker slow to take its next
// connection (a busy machine) does not make the queue look full.
class BoundedPool : public httplib::TaskQueue {
 public:
  BoundedPool(std::size_t workers, std::size_t max_waiting);
  ~BoundedPool() override;
  void enqueue(std::function<void()> fn) override;
  void shutdown() override;

 private:
  void work();
  std::size_t max_waiting_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> waiting_;
  std::size_t serving_ = 0;  // connections a worker has taken and not finished
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

bool refusing_connection();
// The 503 of a connection over the cap, sent on the accepting thread: it must not wait on the client.
void refuse_connection(socket_t sock);

// Sends `res` on this thread's connection with "Connection: close", reads and drops for a moment
// what the client still sends (so that it reads the reply rather than a reset), and ends the
// connection (throws DropConnection). For a request whose body the server will not read.
[[noreturn]] void reply_and_close(const httplib::Response& res);

}  // namespace carrivo::server
