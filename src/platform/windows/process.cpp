/*
 * Starts other programs, lists and ends processes, and reads this process's own arguments, all
 * through the Win32 API. RunWithOutput quotes the arguments into one command line and builds a
 * sorted environment block. It points the child's input at NUL and its output and errors at one
 * pipe, then hands everything read from that pipe to the callback until the pipe closes, and
 * returns the exit code. StartDetached starts a program with no inherited handles and keeps only
 * its id. ListProcesses, ProcessAlive and TerminateProcess each open processes by id, and the
 * Handle wrapper closes what they open.
 */
#include "platform/process.h"

#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <thread>

#include "base/format.h"
#include "platform/windows/text.h"

namespace platform {

namespace {

using windows::Widen;

// One argument as the C runtime's command-line splitting reads it back: in double quotes when it is
// empty or holds blanks or quotes; backslashes doubled only before a quote or the closing quote.
std::wstring QuoteArgument(const std::wstring& arg) {
  // An empty argument must still be quoted as "", or it would disappear when the child splits its
  // command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // A quote gets its run of backslashes doubled plus one more backslash that escapes the quote
    // itself, so `a\"b` is written as `"a\\\"b"`.
    if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
    else out.append(backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  // Backslashes at the end are doubled so the closing quote stays a quote: `C:\my dir\` becomes
  // `"C:\my dir\\"`.
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

std::wstring CommandLine(const std::string& path, const std::vector<std::string>& args) {
  // The path is also passed to CreateProcessW as the program to run, so this first token is only
  // what the child reads back as its own name.
  std::wstring line = QuoteArgument(Widen(path));
  for (const auto& a : args) line += L" " + QuoteArgument(Widen(a));
  return line;
}

// NAME=VALUE entries as CreateProcessW wants them: sorted by name, each ended by a zero, one more
// zero at the end.
std::wstring EnvironmentBlock(const std::vector<std::string>& env) {
  std::vector<std::wstring> entries;
  for (const auto& e : env) entries.push_back(Widen(e));
  std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    // Only the names (the text before '=') are compared, and letter case is ignored.
    return _wcsicmp(a.substr(0, a.find(L'=')).c_str(), b.substr(0, b.find(L'=')).c_str()) < 0;
  });
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block += L'\0';
  }
  // With no entries the block is two zeros. For {"B=2","a=1"} the block is "a=1\0B=2\0\0".
  if (entries.empty()) block += L'\0';
  block += L'\0';
  return block;
}

// Must be called before any other API call that can overwrite the thread's last error.
std::string LastErrorText() { return windows::ErrorText(GetLastError()); }

// Null and INVALID_HANDLE_VALUE both count as holding nothing, because some calls fail with one
// and some with the other.
struct Handle {
  HANDLE h = nullptr;
  ~Handle() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

}  // namespace

base::Result<int> RunWithOutput(const std::string& path, const std::vector<std::string>& args,
                                const std::vector<std::string>& env,
                                const std::function<void(std::string_view)>& on_output) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle read_end, write_end, null_in;
  if (!CreatePipe(&read_end.h, &write_end.h, &inherit, 0)) return base::Errorf("pipe: %s", LastErrorText());
  // Keeps the parent's read end out of this child and out of any other child started with
  // inheritance.
  SetHandleInformation(read_end.h, HANDLE_FLAG_INHERIT, 0);
  null_in.h = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  if (null_in.h == INVALID_HANDLE_VALUE) return base::Errorf("open NUL: %s", LastErrorText());

  // The child inherits these two handles and no other.
  HANDLE inherited[2] = {null_in.h, write_end.h};
  SIZE_T size = 0;
  // This first call only reports the buffer size the list needs; the second call below builds the
  // list in that buffer.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attrs(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrs.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &size) ||
      !UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                 nullptr))
    return base::Errorf("start %s: %s", path, LastErrorText());
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = null_in.h;
  si.StartupInfo.hStdOutput = write_end.h;
  si.StartupInfo.hStdError = write_end.h;
  si.lpAttributeList = list;
  std::wstring cmd = CommandLine(path, args);
  std::wstring block = EnvironmentBlock(env);
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(Widen(path).c_str(), cmd.data(), nullptr, nullptr, TRUE,
                           CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, block.data(),
                           nullptr, &si.StartupInfo, &pi);
  // Saved at once, because the cleanup calls below can change the last error.
  DWORD start_error = GetLastError();
  DeleteProcThreadAttributeList(list);
  // The parent's copy of the write end must be closed, or ReadFile would never see the pipe end.
  // Resetting the field stops the destructor from closing the handle a second time.
  CloseHandle(write_end.h);
  write_end.h = nullptr;
  if (!ok) return base::Errorf("start %s: %s", path, windows::ErrorText(start_error));
  Handle process{pi.hProcess}, thread{pi.hThread};
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(read_end.h, buf, sizeof buf, &n, nullptr) && n > 0) on_output(std::string_view(buf, n));
  WaitForSingleObject(process.h, INFINITE);
  DWORD code = 0;
  if (!GetExitCodeProcess(process.h, &code)) return base::Errorf("wait %s: %s", path, LastErrorText());
  // Exit codes of 2^31 and above turn negative here.
  return static_cast<int>(code);
}

base::Error ExecReplace(const std::string& path, const std::vector<std::string>&) {
  // A Windows process cannot take on another program; the caller goes on as it is.
  return base::Errorf("start %s: a running program cannot be replaced on Windows", path);
}

// The child inherits no handles and gets this process's environment and working folder. It has no
// console and its own process group.
base::Result<ProcessId> StartDetached(const std::string& path, const std::vector<std::string>& args) {
  std::wstring cmd = CommandLine(path, args);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(Widen(path).c_str(), cmd.data(), nullptr, nullptr, FALSE,
                      DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &si,
                      &pi))
    return base::Errorf("start %s: %s", path, LastErrorText());
  CloseHandle(pi.hThread);
  // Both handles are closed at once. The child keeps running, and only its id is returned.
  CloseHandle(pi.hProcess);
  return static_cast<ProcessId>(pi.dwProcessId);
}

// An empty list comes back if the snapshot fails. Processes that cannot be opened or queried are
// left out without an error.
std::vector<ProcessEntry> ListProcesses() {
  std::vector<ProcessEntry> out;
  Handle snap{CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0)};
  if (snap.h == INVALID_HANDLE_VALUE) return out;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = Process32FirstW(snap.h, &e); more; more = Process32NextW(snap.h, &e)) {
    Handle p{OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, e.th32ProcessID)};
    if (!p.h) continue;
    wchar_t image[32768];
    // `size` goes in as the buffer length and comes back as the number of characters written, with
    // no terminator.
    DWORD size = static_cast<DWORD>(std::size(image));
    if (QueryFullProcessImageNameW(p.h, 0, image, &size))
      out.push_back({static_cast<ProcessId>(e.th32ProcessID), windows::Narrow(std::wstring_view(image, size))});
  }
  return out;
}

bool ProcessAlive(ProcessId pid) {
  if (pid <= 0) return false;
  Handle p{OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid))};
  // A failed open also gives false, so false does not prove the process is gone. WAIT_TIMEOUT
  // means the handle is not signalled, so the process is still running.
  return p.h && WaitForSingleObject(p.h, 0) == WAIT_TIMEOUT;
}

// Windows has no request to end that every program hears: the process ends at once, as
// "taskkill /F" ends it; `grace` is how long its end is waited for.
base::Error TerminateProcess(ProcessId pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return base::Errorf("invalid process id %d", static_cast<int>(pid));
  Handle p{OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid))};
  if (!p.h) {
    // The process is treated as already ended, so the result is success.
    if (GetLastError() == ERROR_INVALID_PARAMETER) return {};  // no such process
    return base::Errorf("open process %d: %s", static_cast<int>(pid), LastErrorText());
  }
  if (WaitForSingleObject(p.h, 0) == WAIT_OBJECT_0) return {};
  // A failed terminate still counts as success if the process ended in the meantime.
  if (!::TerminateProcess(p.h, 1) && WaitForSingleObject(p.h, 0) != WAIT_OBJECT_0)
    return base::Errorf("end process %d: %s", static_cast<int>(pid), LastErrorText());
  // A negative grace waits 0 ms. The wait's outcome is not checked, and success is returned either
  // way.
  WaitForSingleObject(p.h, static_cast<DWORD>(std::max<int64_t>(grace.count(), 0)));
  return {};
}

std::vector<std::string> OwnArguments() {
  std::vector<std::string> out;
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv) return out;
  // Index 0, the program's own name, is skipped. The array is freed with LocalFree, as
  // CommandLineToArgvW requires.
  for (int i = 1; i < argc; ++i) out.push_back(windows::Narrow(argv[i]));
  LocalFree(argv);
  return out;
}

}  // namespace platform
