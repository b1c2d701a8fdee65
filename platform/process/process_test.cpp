/*
 * Starts real programs through Spawn and SpawnDetached and judges them by their output, exit codes
 * and process state. The binary has a second role: with the role variable in its environment, a
 * static initializer takes over before main and makes the process a parent for a test to kill.
 * Output is read from the raw pipe ends, and the end of processes that this one cannot wait for is
 * found by polling Alive.
 */
#include "platform/process/process.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

extern char** environ;

namespace platform::process {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRoleVariable = "ZV_PROCESS_TEST_ROLE";

// When re-executed with the role variable set, this binary plays the parent of a long-running
// child: it starts `sleep`, prints the child's pid and waits to be killed.
[[maybe_unused]] const bool kRolePlayed = [] {
    // Without the role this returns false and the tests run as usual; with it the process never
    // reaches main.
    const char* role = std::getenv(kRoleVariable);
    if (!role || std::strcmp(role, "parent") != 0) return false;
    auto child = Spawn({.path = "/bin/sleep", .args = {"sleep", "300"}});
    if (!child) _exit(2);
    std::string line = std::to_string(child->Pid()) + "\n";
    // A plain write goes out at once; buffered output would be lost when the process is killed.
    if (::write(1, line.data(), line.size()) < 0) _exit(3);
    // Never leaving the scope keeps child's destructor from running, so only the kernel can end
    // the sleep.
    for (;;) ::pause();
}();

// Owns the descriptor and reads until every holder of the write end has closed it, so a background
// process that keeps the stream open would keep this waiting.
std::string ReadAll(UniqueFd fd) {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd.Get(), buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

// Reads byte by byte, so it takes nothing beyond the newline and returns while the writer still
// runs. At the end of the stream it gives what came so far.
std::string ReadLine(int fd) {
    std::string out;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') out += c;
    return out;
}

// Alive counts a zombie as ended, so this also works for a process whose parent has yet to reap
// it.
bool GoneWithin(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (Alive(pid)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(ProcessTest, CapturesOutputAndExitCode) {
    auto child = Spawn({.path = "/bin/sh",
                        .args = {"sh", "-c", "echo out; echo err >&2; pwd; exit 3"},
                        .workingDir = "/tmp",
                        .captureStdout = true,
                        .captureStderr = true});
    ASSERT_TRUE(child.Ok()) << child.Error().message();
    // Reading one stream to its end before the other works because the few bytes on standard error
    // fit in its pipe and cannot block the shell.
    EXPECT_EQ(ReadAll(child->TakeStdout()), "out\n/tmp\n");
    EXPECT_EQ(ReadAll(child->TakeStderr()), "err\n");
    auto code = child->WaitFor(10s);
    ASSERT_TRUE(code.Ok());
    EXPECT_EQ(*code, std::optional<int>(3));
}

TEST(ProcessTest, RunsTheOpenedFileWithTheGivenArgumentsAndEnvironment) {
    int fd = ::open("/bin/sh", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    UniqueFd program(fd);
    // The path does not exist, so any output proves that the descriptor was run. The given
    // environment replaces the inherited one, and $0 is the first argument.
    auto child = Spawn({.path = "/nonexistent/only-the-descriptor-counts",
                        .programFd = program.Get(),
                        .args = {"sh", "-c", "echo \"$0 $ZV_X\"; ls /proc/self/fd | wc -l"},
                        .env = std::vector<std::string>{"ZV_X=y"},
                        .captureStdout = true});
    ASSERT_TRUE(child.Ok()) << child.Error().message();
    // Only the three standard streams and the descriptor ls reads its directory through.
    EXPECT_EQ(ReadAll(child->TakeStdout()), "sh y\n4\n");
    EXPECT_EQ(*child->WaitFor(10s), std::optional<int>(0));
}

TEST(ProcessTest, ReportsAFailedExec) {
    auto child = Spawn({.path = "/nonexistent/program"});
    ASSERT_FALSE(child.Ok());
    EXPECT_EQ(child.Error().value(), ENOENT);
    // Here the program exists and chdir fails before the exec, but the errno comes back through
    // the same pipe.
    auto badDir = Spawn({.path = "/bin/true", .workingDir = "/nonexistent/dir"});
    ASSERT_FALSE(badDir.Ok());
    EXPECT_EQ(badDir.Error().value(), ENOENT);
}

TEST(ProcessTest, TheProgramInheritsTheDescriptorItsChildMade) {
    // The child's end of a socket pair, made in the child: the program finds it as descriptor 3
    // (whatever sat there before) and nothing else leaks.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd ours(pair[0]), theirs(pair[1]);
    // The hook's duplicate is numbered 10 or higher, so Spawn has to move it to 3; the duplicate
    // itself is closed on exec.
    auto child = Spawn({.path = "/bin/sh",
                        .args = {"sh", "-c", "echo $$ >&3; ls /proc/self/fd | wc -l"},
                        .captureStdout = true,
                        .childFd = [&theirs] { return ::fcntl(theirs.Get(), F_DUPFD_CLOEXEC, 10); },
                        .childFdNumber = 3});
    ASSERT_TRUE(child.Ok()) << child.Error().message();
    // Leaves the program as the only holder of the other end, so ReadLine would see the end of the
    // stream if nothing were written.
    theirs.Reset();
    // The three standard streams, descriptor 3 and the one through which ls reads its directory.
    EXPECT_EQ(ReadAll(child->TakeStdout()), "5\n");
    EXPECT_EQ(ReadLine(ours.Get()), std::to_string(child->Pid()));
    EXPECT_EQ(*child->WaitFor(10s), std::optional<int>(0));

    // Its failure is told apart from a failed exec, and nothing runs.
    auto refused = Spawn({.path = "/bin/true", .childFd = [] { return -EACCES; }});
    ASSERT_FALSE(refused.Ok());
    EXPECT_EQ(refused.Error(), std::error_code(EACCES, ChildFdCategory()));
    // This hook succeeds and the exec after it fails, so the error is in the system category.
    auto missing = Spawn({.path = "/nonexistent/program", .childFd = [] { return ::dup(0); }});
    ASSERT_FALSE(missing.Ok());
    EXPECT_EQ(missing.Error(), std::error_code(ENOENT, std::system_category()));
}

TEST(ProcessTest, KillGroupEndsTheChildAndWhatItStarted) {
    auto child =
        Spawn({.path = "/bin/sh", .args = {"sh", "-c", "sleep 300 & echo $!; wait"}, .captureStdout = true});
    ASSERT_TRUE(child.Ok());
    auto out = child->TakeStdout();
    // Reading to the end of the stream would hang here, since the background sleep holds it open
    // too.
    pid_t grandchild = std::stoi(ReadLine(out.Get()));
    EXPECT_EQ(::getpgid(grandchild), child->Pid());
    EXPECT_EQ(::getpgid(child->Pid()), child->Pid());

    auto running = child->WaitFor(50ms);
    ASSERT_TRUE(running.Ok());
    // A timeout is no error: the result is valid and holds an empty exit code.
    EXPECT_FALSE(*running);
    EXPECT_TRUE(child->Running());

    EXPECT_FALSE(child->KillGroup());
    // SIGKILL is 9, so the code is 137.
    EXPECT_EQ(*child->WaitFor(10s), std::optional<int>(128 + SIGKILL));
    EXPECT_TRUE(GoneWithin(grandchild, 10s));
    EXPECT_FALSE(child->Running());
}

TEST(ProcessTest, ChildOutlivesTheThreadThatAskedForIt) {
    std::optional<Child> child;
    std::thread([&] {
        auto spawned = Spawn({.path = "/bin/sleep", .args = {"sleep", "300"}});
        if (spawned) child.emplace(std::move(*spawned));
    }).join();
    ASSERT_TRUE(child.has_value());
    // Time for a parent-death signal to strike, had the child been forked by the thread that just
    // ended.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(child->Running());
    pid_t pid = child->Pid();
    child.reset();  // dropping an unwaited child kills and reaps it
    // No polling needed: the destructor reaps the child before it returns.
    EXPECT_FALSE(Alive(pid));
}

TEST(ProcessTest, KillingTheParentTakesTheChildWithIt) {
    auto exe = ExecutablePath();
    ASSERT_TRUE(exe.Ok());
    std::vector<std::string> env;
    // A given environment replaces the whole inherited one, so it is copied before the role is
    // added.
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.emplace_back(kRoleVariable).append("=parent");
    auto parent = Spawn({.path = *exe, .args = {*exe}, .env = env, .captureStdout = true});
    ASSERT_TRUE(parent.Ok()) << parent.Error().message();
    auto out = parent->TakeStdout();
    pid_t child = std::stoi(ReadLine(out.Get()));
    ASSERT_TRUE(Alive(child));
    // The child runs in a group of its own, so only the parent is hit here.
    EXPECT_NE(::getpgid(child), parent->Pid());
    // SIGKILL runs no destructor in the parent, so its child can only die by the kernel's
    // parent-death signal.
    ASSERT_FALSE(parent->Signal(SIGKILL));
    EXPECT_EQ(*parent->WaitFor(10s), std::optional<int>(128 + SIGKILL));
    EXPECT_TRUE(GoneWithin(child, 10s));
}

TEST(ProcessTest, DetachedProcessIsNotOurChild) {
    auto pid = SpawnDetached({.path = "/bin/sleep", .args = {"sleep", "300"}});
    ASSERT_TRUE(pid.Ok()) << pid.Error().message();
    EXPECT_TRUE(Alive(*pid));
    EXPECT_NE(::getsid(*pid), ::getsid(0));
    // For a process that is not its child waitpid gives -1, never the pid.
    EXPECT_NE(::waitpid(*pid, nullptr, WNOHANG), *pid);
    auto start = StartTime(*pid);
    ASSERT_TRUE(start.Ok());
    EXPECT_GT(*start, 0u);
    ::kill(*pid, SIGKILL);
    EXPECT_TRUE(GoneWithin(*pid, 10s));

    // The failed exec happens two forks away, yet its errno still reaches the caller.
    auto missing = SpawnDetached({.path = "/nonexistent/program"});
    ASSERT_FALSE(missing.Ok());
    EXPECT_EQ(missing.Error().value(), ENOENT);
}

}  // namespace
}  // namespace platform::process
