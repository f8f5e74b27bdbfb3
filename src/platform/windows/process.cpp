#include "platform/process.hpp"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cwctype>
#include <map>
#include <mutex>
#include <thread>

#include "platform/env.hpp"
#include "platform/random.hpp"
#include "platform/windows/wide.hpp"

namespace carrivo::platform::process {

namespace {

using win::Handle;

IoError last_error(std::string_view what) { return os_error(static_cast<int>(::GetLastError()), what); }

// Only one spawn at a time hands out inheritable handles, so that no other child inherits a pipe
// end it does not own (which would keep the pipe open after this child ends).
std::mutex& spawn_mutex() {
  static std::mutex m;
  return m;
}

// A pipe whose parent end is overlapped (reads and writes with time limits) and whose child end is
// an ordinary inheritable handle. Anonymous pipes cannot be overlapped, hence a uniquely named one.
IoStatus make_pipe(bool parent_reads, Handle& parent, Handle& child) {
  static std::atomic<std::uint64_t> serial{0};
  const std::wstring name = win::widen(
      fmt::format("\\\\.\\pipe\\carrivo-{}-{}-{:016x}", current_pid(), serial++, thread_random_u64()));
  const DWORD open_mode = (parent_reads ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND) | FILE_FLAG_OVERLAPPED |
                          FILE_FLAG_FIRST_PIPE_INSTANCE;
  parent = Handle(::CreateNamedPipeW(
      name.c_str(), open_mode, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
      1, 65536, 65536, 0, nullptr));
  if (!parent) return std::unexpected(last_error("cannot create a pipe"));
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  child = Handle(::CreateFileW(name.c_str(), parent_reads ? GENERIC_WRITE : GENERIC_READ, 0, &sa,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!child) return std::unexpected(last_error("cannot create a pipe"));
  return {};
}

Handle inheritable_copy(HANDLE h) {
  if (!h || h == INVALID_HANDLE_VALUE) return {};
  HANDLE out = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &out, 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
    return {};
  return Handle(out);
}

Handle null_device(bool write) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return Handle(::CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
}

// One argument as the C runtime's command-line parser reads it back.
void append_quoted(std::wstring& cmd, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    cmd += arg;
    return;
  }
  cmd += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"')
      cmd.append(backslashes * 2 + 1, L'\\');
    else
      cmd.append(backslashes, L'\\');
    backslashes = 0;
    cmd += c;
  }
  cmd.append(backslashes * 2, L'\\');
  cmd += L'"';
}

bool is_batch(const std::wstring& path) {
  if (path.size() < 4) return false;
  std::wstring ext = path.substr(path.size() - 4);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](wchar_t c) { return std::towlower(c); });
  return ext == L".cmd" || ext == L".bat";
}

bool is_file(const std::wstring& p) {
  const DWORD a = ::GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// The program for a bare name: each PATH folder in turn, the name as given and then with the
// usual extensions. The current folder is never searched: a file planted there must not run.
std::optional<std::wstring> search_path(const std::wstring& name) {
  const auto path = get_env("PATH");
  if (!path) return std::nullopt;
  const std::wstring dirs = win::widen(*path);
  const bool has_ext = name.find(L'.') != std::wstring::npos;
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(L';', start);
    if (end == std::wstring::npos) end = dirs.size();
    std::wstring dir = dirs.substr(start, end - start);
    start = end + 1;
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
    // A relative entry (".", "bin", "C:tools", "\tools") names a folder by the current one or
    // the current drive: skipped like the current folder itself.
    if (dir.empty() || !std::filesystem::path(dir).is_absolute()) continue;
    if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
    if (has_ext && is_file(dir + name)) return dir + name;
    for (const wchar_t* ext : {L".exe", L".com", L".cmd", L".bat"}) {
      if (is_file(dir + name + ext)) return dir + name + ext;
    }
  }
  return std::nullopt;
}

// A batch file runs through cmd.exe, which reads its command line by rules of its own: every
// argument is quoted, and what cmd would still expand or split inside quotes is refused.
IoResult<std::wstring> batch_command_line(const std::wstring& script, const std::vector<std::string>& argv) {
  std::wstring inner;
  append_quoted(inner, script);
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::wstring a = win::widen(argv[i]);
    if (a.find_first_of(L"\"%\r\n") != std::wstring::npos || a.find(L'\0') != std::wstring::npos)
      return std::unexpected(IoError::of_kind(
          IoKind::InvalidInput, fmt::format("cannot pass the argument {} safely to a batch file", argv[i])));
    inner += L' ';
    inner += L'"';
    inner += a;
    // A closing quote after backslashes would be read as an escaped quote by the program the batch
    // file hands its arguments to.
    const std::size_t trailing = a.size() - std::min(a.size(), a.find_last_not_of(L'\\') + 1);
    inner.append(trailing, L'\\');
    inner += L'"';
  }
  return L"cmd.exe /d /e:ON /v:OFF /c \"" + inner + L"\"";
}

std::wstring comspec() {
  wchar_t dir[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return L"C:\\Windows\\System32\\cmd.exe";
  return std::wstring(dir, n) + L"\\cmd.exe";
}

// The inherited environment with the changes applied; names compare without case, as Windows
// does, and the block is sorted, as CreateProcessW expects.
std::wstring environment_block(const SpawnOptions& o) {
  auto upper = [](std::wstring s) {
    std::transform(s.begin(), s.end(), s.begin(), [](wchar_t c) { return std::towupper(c); });
    return s;
  };
  std::map<std::wstring, std::wstring> vars;  // upper-cased name -> "Name=value"
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* e = block; *e; e += std::wcslen(e) + 1) {
      const std::wstring kv = e;
      // Entries such as "=C:=C:\x" begin with '=': the name ends at the next one.
      const std::size_t eq = kv.find(L'=', 1);
      vars[upper(kv.substr(0, eq))] = kv;
    }
    ::FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : o.env) {
    const std::wstring wname = win::widen(name);
    if (value)
      vars[upper(wname)] = wname + L"=" + win::widen(*value);
    else
      vars.erase(upper(wname));
  }
  std::wstring out;
  for (const auto& [key, kv] : vars) {
    out += kv;
    out += L'\0';
  }
  if (out.empty()) out += L'\0';
  out += L'\0';
  return out;
}

IoResult<std::size_t> read_overlapped(HANDLE h, std::span<std::uint8_t> out,
                                      std::optional<std::chrono::milliseconds> timeout) {
  if (!h) return std::unexpected(IoError::of_kind(IoKind::InvalidInput, "the stream is not piped"));
  Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED ov{};
  ov.hEvent = event.get();
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(out.size(), 1u << 30));
  if (!::ReadFile(h, out.data(), want, &got, &ov)) {
    DWORD code = ::GetLastError();
    if (code == ERROR_IO_PENDING) {
      const DWORD limit =
          timeout ? static_cast<DWORD>(std::min<std::int64_t>(timeout->count(), 0x7FFFFFFF)) : INFINITE;
      if (::WaitForSingleObject(event.get(), limit) == WAIT_TIMEOUT) {
        ::CancelIoEx(h, &ov);
        // Data that arrived before the cancel still counts.
        if (::GetOverlappedResult(h, &ov, &got, TRUE) && got > 0) return got;
        return std::unexpected(IoError::of_kind(IoKind::TimedOut, "the child wrote nothing in time"));
      }
      if (::GetOverlappedResult(h, &ov, &got, FALSE)) return got;
      code = ::GetLastError();
    }
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return 0;
    return std::unexpected(os_error(static_cast<int>(code), "cannot read the child's output"));
  }
  return got;
}

IoStatus write_overlapped(HANDLE h, std::span<const std::uint8_t> data) {
  Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  while (!data.empty()) {
    OVERLAPPED ov{};
    ov.hEvent = event.get();
    DWORD put = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    if (!::WriteFile(h, data.data(), want, &put, &ov)) {
      if (::GetLastError() != ERROR_IO_PENDING || !::GetOverlappedResult(h, &ov, &put, TRUE))
        return std::unexpected(last_error("cannot write to the child"));
    }
    data = data.subspan(put);
  }
  return {};
}

ExitStatus exit_status(HANDLE process) {
  DWORD code = 0;
  ::GetExitCodeProcess(process, &code);
  ExitStatus s;
  s.code = static_cast<int>(code);
  return s;
}

// A job that ends every process in it when its last handle closes; none when it cannot be made.
Handle kill_on_close_job() {
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return {};
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) return {};
  return job;
}

}  // namespace

Child::~Child() {
  if (pid_ != 0 && !status_) {
    (void)kill();
    (void)wait();
  }
  close_pipes();
  if (process_) ::CloseHandle(process_);
  if (job_) ::CloseHandle(job_);
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      group_(other.group_),
      status_(std::move(other.status_)),
      process_(std::exchange(other.process_, nullptr)),
      job_(std::exchange(other.job_, nullptr)),
      stdin_(std::exchange(other.stdin_, nullptr)),
      stdout_(std::exchange(other.stdout_, nullptr)),
      stderr_(std::exchange(other.stderr_, nullptr)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    this->~Child();
    new (this) Child(std::move(other));
  }
  return *this;
}

void Child::close_pipes() {
  for (void** h : {&stdin_, &stdout_, &stderr_}) {
    if (*h) ::CloseHandle(*h);
    *h = nullptr;
  }
}

IoResult<Child> Child::spawn(const SpawnOptions& o) {
  if (o.argv.empty()) return std::unexpected(IoError::of_kind(IoKind::InvalidInput, "no program to start"));
  std::wstring program = win::widen(o.argv[0]);
  const bool bare = program.find_first_of(L"\\/:") == std::wstring::npos;
  if (o.search_path && bare) {
    auto found = search_path(program);
    if (!found)
      return std::unexpected(os_error(ERROR_FILE_NOT_FOUND, fmt::format("cannot start {}", o.argv[0])));
    program = *found;
  }

  std::wstring application;
  std::wstring cmd;
  if (is_batch(program)) {
    auto line = batch_command_line(program, o.argv);
    if (!line) return std::unexpected(line.error());
    cmd = std::move(*line);
    application = comspec();
  } else {
    application = program;
    append_quoted(cmd, program);
    for (std::size_t i = 1; i < o.argv.size(); ++i) {
      cmd += L' ';
      append_quoted(cmd, win::widen(o.argv[i]));
    }
  }
  std::wstring env = environment_block(o);
  std::wstring cwd = o.working_dir ? o.working_dir->native() : std::wstring();

  std::lock_guard lock(spawn_mutex());
  Handle in_parent, in_child, out_parent, out_child, err_parent, err_child;
  auto stream = [&](Stdio mode, DWORD std_id, bool child_writes, Handle& parent, Handle& child) -> IoStatus {
    switch (mode) {
      case Stdio::Pipe:
        return make_pipe(child_writes, parent, child);
      case Stdio::Null:
        child = null_device(child_writes);
        break;
      case Stdio::Inherit:
        child = inheritable_copy(::GetStdHandle(std_id));
        break;
      case Stdio::ToStdout:
      case Stdio::Console:
        // No handle: the child then takes its console's own for this stream.
        break;
    }
    return {};
  };
  if (auto r = stream(o.stdin_mode, STD_INPUT_HANDLE, false, in_parent, in_child); !r)
    return std::unexpected(r.error());
  if (auto r = stream(o.stdout_mode, STD_OUTPUT_HANDLE, true, out_parent, out_child); !r)
    return std::unexpected(r.error());
  if (o.stderr_mode == Stdio::ToStdout) {
    err_child = inheritable_copy(out_child.get());
  } else if (auto r = stream(o.stderr_mode, STD_ERROR_HANDLE, true, err_parent, err_child); !r) {
    return std::unexpected(r.error());
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in_child.get();
  si.StartupInfo.hStdOutput = out_child.get();
  si.StartupInfo.hStdError = err_child.get();
  // Exactly these handles are inherited, nothing else this process has open.
  std::vector<HANDLE> inherit;
  for (HANDLE h : {in_child.get(), out_child.get(), err_child.get()})
    if (h && std::find(inherit.begin(), inherit.end(), h) == inherit.end()) inherit.push_back(h);
  SIZE_T attr_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<std::uint8_t> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  bool have_attrs = false;
  if (!inherit.empty() && ::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) {
    have_attrs = ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                             inherit.size() * sizeof(HANDLE), nullptr, nullptr) != 0;
    if (have_attrs) si.lpAttributeList = attrs;
  }

  Handle job;
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW;
  if (have_attrs) flags |= EXTENDED_STARTUPINFO_PRESENT;
  if (o.new_group) {
    // The new group ignores Ctrl-C. The job takes in everything the child starts, so that kill()
    // ends them all, and ends them too when its last handle closes (this process ending included).
    // The child starts suspended until it is in the job.
    flags |= CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED;
    job = kill_on_close_job();
  }
  PROCESS_INFORMATION pi{};
  BOOL ok = FALSE;
  DWORD code = 0;
  // ERROR_INTERNAL_ERROR means the new process died while the loader was still setting it up, before
  // any of its own code ran (wine reports this under load). Nothing was started, so trying again a
  // few times is safe; every other error is final.
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (attempt > 0) ::Sleep(static_cast<DWORD>(50 * attempt * attempt));
    ok = ::CreateProcessW(application.c_str(), cmd.data(), nullptr, nullptr, !inherit.empty(), flags, env.data(),
                          cwd.empty() ? nullptr : cwd.c_str(), &si.StartupInfo, &pi);
    code = ::GetLastError();
    if (ok || code != ERROR_INTERNAL_ERROR) break;
  }
  if (have_attrs) ::DeleteProcThreadAttributeList(attrs);
  if (!ok)
    return std::unexpected(os_error(static_cast<int>(code), fmt::format("cannot start {}", o.argv[0])));
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);
  if (o.new_group) {
    // Without a job (none could be made, or this process's own job refuses another), kill() falls
    // back to taskkill's walk of the tree.
    if (job && !::AssignProcessToJobObject(job.get(), process.get())) job = Handle();
    ::ResumeThread(thread.get());
  }

  Child c;
  c.pid_ = pi.dwProcessId;
  c.group_ = o.new_group;
  c.process_ = process.release();
  c.job_ = job.release();
  c.stdin_ = in_parent.release();
  c.stdout_ = out_parent.release();
  c.stderr_ = err_parent.release();
  return c;
}

IoResult<std::size_t> Child::read_stdout(std::span<std::uint8_t> out,
                                         std::optional<std::chrono::milliseconds> timeout) {
  return read_overlapped(stdout_, out, timeout);
}

IoResult<std::size_t> Child::read_stderr(std::span<std::uint8_t> out,
                                         std::optional<std::chrono::milliseconds> timeout) {
  return read_overlapped(stderr_, out, timeout);
}

IoStatus Child::write_stdin(std::span<const std::uint8_t> data) {
  if (!stdin_) return std::unexpected(IoError::of_kind(IoKind::InvalidInput, "stdin is not piped"));
  return write_overlapped(stdin_, data);
}

void Child::close_stdin() {
  if (stdin_) ::CloseHandle(stdin_);
  stdin_ = nullptr;
}

PipeReader Child::take_stdout() {
  PipeReader r;
  r.handle_ = std::exchange(stdout_, nullptr);
  return r;
}

PipeReader Child::take_stderr() {
  PipeReader r;
  r.handle_ = std::exchange(stderr_, nullptr);
  return r;
}

PipeReader::~PipeReader() { close(); }
PipeReader::PipeReader(PipeReader&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
PipeReader& PipeReader::operator=(PipeReader&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}
bool PipeReader::valid() const { return handle_ != nullptr; }
void PipeReader::close() {
  if (handle_) ::CloseHandle(handle_);
  handle_ = nullptr;
}
IoResult<std::size_t> PipeReader::read(std::span<std::uint8_t> out, std::optional<std::chrono::milliseconds> timeout) {
  return read_overlapped(handle_, out, timeout);
}

IoResult<std::filesystem::path> current_program() {
  std::wstring path(32768, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  if (n == 0 || n >= path.size()) return std::unexpected(os_error(static_cast<int>(::GetLastError()), "cannot find the running program"));
  path.resize(n);
  return std::filesystem::path(path);
}

bool is_process_running(std::uint32_t pid) {
  if (pid == 0) return false;
  HANDLE h = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  // An id that names no process is refused as an invalid parameter; any other refusal (access
  // denied to another user's process) means something runs under it.
  if (!h) return ::GetLastError() != ERROR_INVALID_PARAMETER;
  const bool running = ::WaitForSingleObject(h, 0) != WAIT_OBJECT_0;
  ::CloseHandle(h);
  return running;
}

IoResult<ExitStatus> Child::wait() {
  if (status_) return *status_;
  if (pid_ == 0) return std::unexpected(IoError::of_kind(IoKind::InvalidInput, "no child"));
  if (::WaitForSingleObject(process_, INFINITE) != WAIT_OBJECT_0)
    return std::unexpected(last_error("cannot wait for the child"));
  status_ = exit_status(process_);
  return *status_;
}

IoResult<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ == 0) return std::unexpected(IoError::of_kind(IoKind::InvalidInput, "no child"));
  const DWORD limit = static_cast<DWORD>(std::clamp<std::int64_t>(timeout.count(), 0, 0x7FFFFFFF));
  const DWORD r = ::WaitForSingleObject(process_, limit);
  if (r == WAIT_TIMEOUT) return std::optional<ExitStatus>{};
  if (r != WAIT_OBJECT_0) return std::unexpected(last_error("cannot wait for the child"));
  status_ = exit_status(process_);
  return status_;
}

namespace {

// The tree under `pid` as taskkill finds it, for a child that has no job. Failures are ignored:
// the child itself is terminated afterwards in any case.
void end_tree_with_taskkill(std::uint32_t pid) {
  SpawnOptions o;
  o.argv = {"taskkill", "/PID", std::to_string(pid), "/T", "/F"};
  o.search_path = true;
  o.stdin_mode = Stdio::Null;
  o.stdout_mode = Stdio::Null;
  o.stderr_mode = Stdio::Null;
  if (auto killer = Child::spawn(o)) (void)killer->wait();
}

}  // namespace

IoStatus Child::kill() {
  if (pid_ == 0 || status_) return {};
  if (group_ && !job_) end_tree_with_taskkill(pid_);
  const BOOL ok = job_ ? ::TerminateJobObject(job_, 1) : ::TerminateProcess(process_, 1);
  // A child that has ended already refuses with access denied: not an error.
  if (!ok && ::WaitForSingleObject(process_, 0) != WAIT_OBJECT_0)
    return std::unexpected(last_error("cannot end the child"));
  return {};
}

namespace {

// One overlapped transfer on a pipe end, reissued until the pipe closes.
struct Transfer {
  HANDLE pipe = nullptr;
  Handle event{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  OVERLAPPED ov{};
  bool pending = false;
  std::string* sink = nullptr;  // reads
  char buf[65536];
};

}  // namespace

IoResult<RunResult> run(const SpawnOptions& options, std::string_view input,
                        std::optional<std::chrono::milliseconds> timeout) {
  auto spawned = Child::spawn(options);
  if (!spawned) return std::unexpected(spawned.error());
  Child& child = *spawned;
  RunResult res;
  const auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
  auto left_ms = [&]() -> DWORD {
    if (!timeout) return INFINITE;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<DWORD>(std::clamp<std::int64_t>(left.count(), 0, 0x7FFFFFFF));
  };

  if (child.stdin_ && input.empty()) child.close_stdin();
  Transfer w, out, err;
  w.pipe = child.stdin_;
  out.pipe = child.stdout_;
  out.sink = &res.out;
  err.pipe = child.stderr_;
  err.sink = &res.err;

  // Takes the n bytes a transfer moved; false when the pipe is done (end of output, all input sent).
  auto take = [&](Transfer& t, DWORD n) -> bool {
    if (t.sink) {
      if (n == 0) return false;
      t.sink->append(t.buf, n);
      return true;
    }
    input.remove_prefix(n);
    return !input.empty();
  };
  // Starts the next transfer; false when the pipe has closed (or failed) and is done.
  auto start = [&](Transfer& t) -> bool {
    for (;;) {
      t.ov = OVERLAPPED{};
      t.ov.hEvent = t.event.get();
      DWORD n = 0;
      BOOL ok;
      if (t.sink) {
        ok = ::ReadFile(t.pipe, t.buf, sizeof t.buf, &n, &t.ov);
      } else {
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(input.size(), 1u << 20));
        ok = ::WriteFile(t.pipe, input.data(), want, &n, &t.ov);
      }
      if (!ok) {
        if (::GetLastError() == ERROR_IO_PENDING) {
          t.pending = true;
          return true;
        }
        return false;
      }
      // Finished at once: take it and go on.
      if (!take(t, n)) return false;
    }
  };
  auto finish = [&](Transfer& t) -> bool {  // after its event fired; false when done
    t.pending = false;
    DWORD n = 0;
    if (!::GetOverlappedResult(t.pipe, &t.ov, &n, FALSE) || !take(t, n)) return false;
    return start(t);
  };

  bool w_open = w.pipe && start(w);
  if (w.pipe && !w_open) child.close_stdin();
  bool out_open = out.pipe && start(out);
  bool err_open = err.pipe && start(err);
  while (w_open || out_open || err_open) {
    std::vector<HANDLE> events;
    std::vector<Transfer*> who;
    for (auto [t, open] : {std::pair{&w, w_open}, std::pair{&out, out_open}, std::pair{&err, err_open}}) {
      if (open) {
        events.push_back(t->event.get());
        who.push_back(t);
      }
    }
    const DWORD r =
        ::WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), FALSE, left_ms());
    if (r == WAIT_TIMEOUT) {
      res.timed_out = true;
      break;
    }
    if (r >= WAIT_OBJECT_0 + events.size())
      return std::unexpected(last_error("cannot wait for the child's output"));
    Transfer* t = who[r - WAIT_OBJECT_0];
    const bool still = finish(*t);
    if (t == &w) {
      w_open = still;
      if (!still) {
        // The child stopped reading or took everything: what it wrote and its status still count.
        child.close_stdin();
        w.pipe = nullptr;
      }
    } else if (t == &out) {
      out_open = still;
    } else {
      err_open = still;
    }
  }
  if (!res.timed_out) {
    auto st = child.wait_for(std::chrono::milliseconds(timeout ? left_ms() : 0x7FFFFFFF));
    if (!st) return std::unexpected(st.error());
    if (*st)
      res.status = **st;
    else
      res.timed_out = true;
  }
  if (res.timed_out) (void)child.kill();
  // Transfers still under way are cancelled and settled before their buffers go.
  for (auto [t, open] : {std::pair{&w, w_open}, std::pair{&out, out_open}, std::pair{&err, err_open}}) {
    if (open && t->pending && t->pipe) {
      ::CancelIoEx(t->pipe, &t->ov);
      DWORD n = 0;
      if (::GetOverlappedResult(t->pipe, &t->ov, &n, TRUE) && t->sink) t->sink->append(t->buf, n);
    }
  }
  auto st = child.wait();
  if (!st) return std::unexpected(st.error());
  res.status = *st;
  return res;
}

const char* null_device() { return "NUL"; }

}  // namespace carrivo::platform::process
