// console-event c|break TRIGGER PROGRAM [ARGS...]: starts PROGRAM in this console, waits until
// the file TRIGGER exists, then sends Ctrl+C (or Ctrl+Break) to every process of the console
// twice, 100 ms apart, as a user pressing the keys does, and waits for PROGRAM to end. Exits
// with PROGRAM's status; 124 when PROGRAM outlived the waits (it is then ended), 2 on wrong
// usage, 1 when the system refused a step.

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr DWORD kTriggerWaitMs = 180'000;
constexpr DWORD kExitWaitMs = 30'000;

// One argument as CreateProcess's command line quotes it.
std::string quoteArg(const char* arg) {
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (const char* p = arg; *p != '\0'; ++p) {
    if (*p == '\\') {
      ++backslashes;
      continue;
    }
    if (*p == '"') {
      out.append(2 * backslashes + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(*p);
  }
  out.append(2 * backslashes, '\\');
  out.push_back('"');
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || (std::strcmp(argv[1], "c") != 0 && std::strcmp(argv[1], "break") != 0)) {
    std::fputs("usage: console-event c|break TRIGGER PROGRAM [ARGS...]\n", stderr);
    return 2;
  }
  const DWORD event = std::strcmp(argv[1], "c") == 0 ? CTRL_C_EVENT : CTRL_BREAK_EVENT;
  // This program outlives the events it sends: its own copies are ignored.
  ::SetConsoleCtrlHandler(nullptr, TRUE);

  std::string command;
  for (int i = 3; i < argc; ++i) {
    command += (i > 3 ? " " : "") + quoteArg(argv[i]);
  }
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // The same console, and the child's handler chain as a fresh process's: Ctrl+C enabled.
  if (!::CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &si, &pi)) {
    std::fprintf(stderr, "console-event: CreateProcess: error %lu\n", ::GetLastError());
    return 1;
  }
  ::CloseHandle(pi.hThread);

  const auto finish = [&](int status) {
    if (::WaitForSingleObject(pi.hProcess, 0) != WAIT_OBJECT_0) {
      ::TerminateProcess(pi.hProcess, 124);
    }
    ::CloseHandle(pi.hProcess);
    return status;
  };

  for (DWORD waited = 0; ::GetFileAttributesA(argv[2]) == INVALID_FILE_ATTRIBUTES; waited += 50) {
    if (waited >= kTriggerWaitMs) {
      std::fputs("console-event: the trigger never appeared\n", stderr);
      return finish(124);
    }
    if (::WaitForSingleObject(pi.hProcess, 50) == WAIT_OBJECT_0) {
      std::fputs("console-event: the program ended before the trigger\n", stderr);
      DWORD status = 1;
      ::GetExitCodeProcess(pi.hProcess, &status);
      return finish(static_cast<int>(status));
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (!::GenerateConsoleCtrlEvent(event, 0)) {
      std::fprintf(stderr, "console-event: GenerateConsoleCtrlEvent: error %lu\n",
                   ::GetLastError());
      return finish(1);
    }
    ::Sleep(100);
  }
  if (::WaitForSingleObject(pi.hProcess, kExitWaitMs) != WAIT_OBJECT_0) {
    std::fputs("console-event: the program did not end after the events\n", stderr);
    return finish(124);
  }
  DWORD status = 1;
  ::GetExitCodeProcess(pi.hProcess, &status);
  return finish(static_cast<int>(status));
}
