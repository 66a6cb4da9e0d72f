// Checks of what an ordinary user may not do (write into a read-only folder,
// delete from one) mean nothing to root, who may do it all, and CI runs as
// root: such checks run as the unprivileged user `nobody` there.
#pragma once

#include <functional>
#include <string>

namespace harness {

// Runs body as an ordinary user. As root it runs in a child process that
// first gives up every privilege and becomes `nobody`; `folder` and all below
// it are made that user's own beforehand, so the body acts on them as a user
// acts on their own files. Any other user runs body here as it is. The
// body's failed checks are the test's failures, wherever it ran. A root that
// cannot become another user (a user namespace that maps no other) skips the
// test, saying so.
void AsOrdinaryUser(const std::string& folder, const std::function<void()>& body);

}  // namespace harness
