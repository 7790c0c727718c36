// The SIGBUS handler behind mapped files, in child processes: a fault on a mapping the readers
// do not own still reaches the handler installed before (with or without SA_SIGINFO), or kills
// the process when there was none; a handler installed over ours is chained behind it again
// when the next file is mapped; and a fault on a reader's own mapping never reaches the others.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "source/mapped_file.h"
#include "source/reader_factory.h"
#include "source_test_support.h"

namespace jolvan {
namespace {

using testing::sample_text;
using testing::ScratchDir;
using testing::write_file;

constexpr int kForeignFaultSeen = 42;
constexpr int kChildPassed = 0;
constexpr int kChildFailed = 1;

// Runs `body` in a child process and returns its wait status; the child exits with what
// `body` returns.
int in_child(const std::function<int()>& body) {
  const pid_t child = fork();
  if (child == 0) _exit(body());
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  return status;
}

void exit_on_siginfo(int, siginfo_t* info, void*) {
  _exit(info != nullptr && info->si_code == BUS_ADRERR ? kForeignFaultSeen : kChildFailed);
}
void exit_on_signal(int) { _exit(kForeignFaultSeen); }

void install(void (*handler)(int, siginfo_t*, void*)) {
  struct sigaction action {};
  action.sa_sigaction = handler;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, nullptr);
}

void install_plain(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, nullptr);
}

// A file mapped by the test itself, then cut: touching its second page faults.
struct ForeignMapping {
  explicit ForeignMapping(const std::string& path) {
    write_file(path, std::string(3 * 4096, 'x'));
    const int fd = open(path.c_str(), O_RDONLY);
    data = static_cast<const volatile char*>(mmap(nullptr, 3 * 4096, PROT_READ, MAP_SHARED, fd, 0));
    close(fd);
    if (truncate(path.c_str(), 10) != 0) data = nullptr;
  }
  char touch_past_the_end() const { return data[2 * 4096]; }
  const volatile char* data = nullptr;
};

// Opens a mapped reader over a fresh file, which makes the handler current again.
std::unique_ptr<SourceReader> open_mapped(const std::string& path) {
  write_file(path, sample_text(5 * 4096));
  auto reader = open_file_reader(path, Compression::Unspecified, false, 4096);
  return reader ? std::move(*reader) : nullptr;
}

TEST(SigbusGuard, AForeignFaultReachesTheHandlerInstalledBefore) {
  ScratchDir dir;
  for (const bool with_siginfo : {true, false}) {
    SCOPED_TRACE(with_siginfo);
    const int status = in_child([&] {
      if (with_siginfo) {
        install(exit_on_siginfo);
      } else {
        install_plain(exit_on_signal);
      }
      auto reader = open_mapped(dir.file("ours.ndjson"));
      const ForeignMapping foreign(dir.file("foreign.bin"));
      if (!reader || foreign.data == nullptr) return kChildFailed;
      (void)foreign.touch_past_the_end();
      return kChildPassed;  // not reached: the previous handler exits
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), kForeignFaultSeen);
  }
}

TEST(SigbusGuard, WithNoHandlerBeforeAForeignFaultStillKillsTheProcess) {
  ScratchDir dir;
  for (const auto disposition : {SIG_DFL, SIG_IGN}) {
    const int status = in_child([&] {
      signal(SIGBUS, disposition);
      auto reader = open_mapped(dir.file("ours.ndjson"));
      const ForeignMapping foreign(dir.file("foreign.bin"));
      if (!reader || foreign.data == nullptr) return kChildFailed;
      (void)foreign.touch_past_the_end();
      return kChildPassed;
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGBUS);
  }
  // A SIGBUS someone sends is not a fault of ours either: it kills as it would have.
  const int sent = in_child([&] {
    signal(SIGBUS, SIG_DFL);
    auto reader = open_mapped(dir.file("ours.ndjson"));
    if (!reader) return kChildFailed;
    raise(SIGBUS);
    return kChildPassed;
  });
  ASSERT_TRUE(WIFSIGNALED(sent)) << sent;
  EXPECT_EQ(WTERMSIG(sent), SIGBUS);
}

TEST(SigbusGuard, AHandlerInstalledOverOursIsChainedWhenTheNextFileIsMapped) {
  ScratchDir dir;
  const int status = in_child([&] {
    auto first = open_mapped(dir.file("first.ndjson"));
    install(exit_on_siginfo);  // replaces ours
    auto second = open_mapped(dir.file("second.ndjson"));
    if (!first || !second) return kChildFailed;
    // A fault on the second reader's own window is ours: zeros, no call to the other handler.
    auto window = second->next();
    if (!window || truncate(dir.file("second.ndjson").c_str(), 0) != 0) return kChildFailed;
    std::size_t zeros = 0;
    for (const std::uint8_t byte : *window) zeros += byte == 0 ? 1 : 0;
    if (zeros != window->size() || !second->lost_lent_bytes()) return kChildFailed;
    const ForeignMapping foreign(dir.file("foreign.bin"));
    if (foreign.data == nullptr) return kChildFailed;
    (void)foreign.touch_past_the_end();
    return kChildPassed;
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), kForeignFaultSeen);
}

// A handler installed over ours that passes faults on to ours, as chaining handlers do: once
// ours is installed over it again, a foreign fault goes ours -> it -> ours; the second visit
// must end the chain (the process dies of the fault) instead of looping until the stack ends.
struct sigaction g_chained_previous;
int g_chain_calls_fd = -1;

void chain_to_previous(int signal, siginfo_t* info, void* context) {
  (void)!write(g_chain_calls_fd, "c", 1);
  g_chained_previous.sa_sigaction(signal, info, context);
}

TEST(SigbusGuard, AHandlerThatChainsBackToOursDoesNotLoop) {
  ScratchDir dir;
  int calls[2];
  ASSERT_EQ(pipe(calls), 0);
  const int status = in_child([&] {
    close(calls[0]);
    g_chain_calls_fd = calls[1];
    auto first = open_mapped(dir.file("first.ndjson"));
    struct sigaction chained {};
    chained.sa_sigaction = chain_to_previous;
    chained.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&chained.sa_mask);
    sigaction(SIGBUS, &chained, &g_chained_previous);
    auto second = open_mapped(dir.file("second.ndjson"));
    const ForeignMapping foreign(dir.file("foreign.bin"));
    if (!first || !second || foreign.data == nullptr) return kChildFailed;
    (void)foreign.touch_past_the_end();
    return kChildPassed;
  });
  close(calls[1]);
  char seen[16];
  const ssize_t count = read(calls[0], seen, sizeof seen);
  close(calls[0]);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGBUS);
  EXPECT_EQ(count, 1);
}

TEST(SigbusGuard, AReleasedRangeIsNoLongerOurs) {
  ScratchDir dir;
  const int status = in_child([&] {
    install(exit_on_siginfo);
    const ForeignMapping foreign(dir.file("foreign.bin"));
    if (foreign.data == nullptr) return kChildFailed;
    {
      auto guard = SigbusGuard::claim(const_cast<const char*>(foreign.data), 3 * 4096);
      if (!guard) return kChildFailed;
      // While guarded, the page past the end reads as zeros and is reported.
      if (foreign.touch_past_the_end() != 0 || guard->lost_from() != 2 * 4096u) {
        return kChildFailed;
      }
    }
    // The first page lost to zeros stays zeros; a page not yet touched faults again.
    (void)foreign.data[4096];
    return kChildPassed;
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), kForeignFaultSeen);
}

}  // namespace
}  // namespace jolvan
