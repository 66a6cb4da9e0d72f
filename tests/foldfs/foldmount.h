// Mounts for tests, made where nothing outside the test sees them and
// nothing outlives it: a child process in a mount namespace of its own
// (every mount private), which runs the test's body and reports what it
// found. The body may mount the case-folding file system (foldfs), bind
// mounts and tmpfs; they go with the namespace when the child ends, however
// it ends.
#pragma once

#include <functional>
#include <string>

namespace foldmount {

// Why mounts in a namespace of its own cannot be made here, or "" when
// they can (root, and a kernel that allows it). Asked once a process.
std::string CannotMount();
// Why the case-folding file system cannot be mounted here (no /dev/fuse,
// or no mount at all), or "".
std::string CannotFold();

// Runs body in a child process in a private mount namespace: its result,
// or why the child ended otherwise. The body's result is the test's
// findings ("" when all held); gtest's assertions do not reach back from
// the child, so the body reports in words.
std::string InPrivateMounts(const std::function<std::string()>& body);

// Inside InPrivateMounts: mounts the case-folding file system over
// mountpoint, its entries kept in backing (made when missing); "" or why
// not. Unmounted when the namespace ends, or by Unmount.
std::string MountFolding(const std::string& backing, const std::string& mountpoint);
// Inside InPrivateMounts: "" or why the mount failed.
std::string BindMount(const std::string& from, const std::string& to);
std::string MountTmpfs(const std::string& at);
// Detaches what is mounted at mountpoint and waits for a folding file
// system's program to end.
void Unmount(const std::string& mountpoint);

// A process that stays in a private mount namespace of its own, after
// setup ran there (its mounts, its working folder), until this object goes:
// what /proc/<pid>/root and /proc/<pid>/cwd show of another namespace.
class Elsewhere {
 public:
  explicit Elsewhere(const std::function<std::string()>& setup);
  ~Elsewhere();
  Elsewhere(const Elsewhere&) = delete;
  Elsewhere& operator=(const Elsewhere&) = delete;
  // Its process id, or -1 when it could not be made (Why says why).
  int Pid() const { return pid; }
  const std::string& Why() const { return why; }

 private:
  int pid = -1;
  std::string why;
};

}  // namespace foldmount
