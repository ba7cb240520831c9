// Stands in for a browser (or the daemon) in the Windows tests: appends the command line it was started
// with, exactly as the system handed it over, as one line to the file that QV_FAKE_BROWSER_LOG names.

#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* log = std::getenv("QV_FAKE_BROWSER_LOG");
  if (!log)
    return 2;
  std::string line;
#ifdef _WIN32
  (void)argc;
  (void)argv;
  const wchar_t* command_line = ::GetCommandLineW();
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, command_line, -1, nullptr, 0, nullptr, nullptr);
  line.resize(size > 0 ? static_cast<std::size_t>(size - 1) : 0);
  ::WideCharToMultiByte(CP_UTF8, 0, command_line, -1, line.data(), size, nullptr, nullptr);
#else
  for (int i = 0; i < argc; ++i)
    line += (i ? " " : "") + std::string(argv[i]);
#endif
  std::FILE* file = std::fopen(log, "ab");
  if (!file)
    return 3;
  std::fprintf(file, "%s\n", line.c_str());
  std::fclose(file);
  return 0;
}
