#pragma once
// The environment of the processes that take this one's place.

#include <string>
#include <vector>

namespace orlavie::platform::linux_owner {

// This process's environment, naming this process as the predecessor of the process started with
// it. The pointers stay valid as long as the object lives.
class SuccessorEnvironment {
 public:
  SuccessorEnvironment();
  char** get() { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

}  // namespace orlavie::platform::linux_owner
