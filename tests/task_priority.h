#pragma once
// The threads of a process with their names and nice values, as /proc shows them.

#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace lexaro::testing {

struct TaskPriority {
  pid_t tid = 0;
  std::string name;
  int nice = 0;
};

// Every thread of `pid` that is still there once read; a thread that ends meanwhile is left out.
inline std::vector<TaskPriority> task_priorities(pid_t pid = ::getpid()) {
  std::vector<TaskPriority> out;
  std::error_code ec;
  const std::filesystem::path tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
  for (const auto& e : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream f(e.path() / "stat");
    const std::string text((std::istreambuf_iterator<char>(f)), {});
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 > text.size()) continue;
    // After the name: the state is field 3, the nice value field 19.
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 19 && rest >> field; ++i)
      if (i == 19)
        out.push_back({static_cast<pid_t>(std::atoi(e.path().filename().c_str())),
                       text.substr(open + 1, close - open - 1), std::atoi(field.c_str())});
  }
  return out;
}

}  // namespace lexaro::testing
