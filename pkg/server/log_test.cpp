/*
 * Tests Logf and Fatalf by sending standard error to a temporary file. The tests check the line
 * format and that its stamp is local time, that lines from four threads never interleave, and that
 * Fatalf prints its line and exits with status 1.
 */
#include "server/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace server {
namespace {

// Sends standard error to a file for the life of the object.
class CaptureStderr {
 public:
  CaptureStderr() {
    // mkstemp replaces the six X characters with a unique suffix and opens the file.
    char tmpl[] = "/tmp/korvane-log-XXXXXX";
    int fd = ::mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    path = tmpl;
    // Flushing first keeps text buffered before the redirect out of the capture file.
    std::fflush(stderr);
    saved = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~CaptureStderr() {
    restore();
    ::unlink(path.c_str());
  }
  // Restores standard error and gives back what was written meanwhile.
  std::string take() {
    // Restoring before reading means later output no longer reaches the file. restore does nothing
    // once saved is -1, so the destructor may run after take.
    restore();
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  void restore() {
    if (saved < 0) return;
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    saved = -1;
  }
  std::string path;
  int saved = -1;
};

// Groups 1 to 6 are the date and time parts; group 7 is the text after the single blank.
const std::regex kLine(R"((\d{4})/(\d\d)/(\d\d) (\d\d):(\d\d):(\d\d) (.*))");

TEST(Log, LineFormatInLocalTime) {
  CaptureStderr cap;
  std::time_t before = std::time(nullptr);
  Logf("korvane server listening on 127.0.0.1:8765");
  Logf("ends with its own line feed\n");
  std::time_t after = std::time(nullptr);
  std::string out = cap.take();

  std::istringstream lines(out);
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) got.push_back(l);
  ASSERT_EQ(got.size(), 2u) << out;
  EXPECT_EQ(out.back(), '\n');

  std::smatch m;
  ASSERT_TRUE(std::regex_match(got[0], m, kLine)) << got[0];
  EXPECT_EQ(m[7], "korvane server listening on 127.0.0.1:8765");
  std::tm t{};
  // tm_isdst -1 lets mktime decide daylight saving itself.
  t.tm_year = std::stoi(m[1]) - 1900;
  t.tm_mon = std::stoi(m[2]) - 1;
  t.tm_mday = std::stoi(m[3]);
  t.tm_hour = std::stoi(m[4]);
  t.tm_min = std::stoi(m[5]);
  t.tm_sec = std::stoi(m[6]);
  t.tm_isdst = -1;
  std::time_t stamp = std::mktime(&t);  // read back as local time
  // One second of slack on each side covers the whole-second stamp.
  EXPECT_GE(stamp, before - 1);
  EXPECT_LE(stamp, after + 1);

  ASSERT_TRUE(std::regex_match(got[1], m, kLine)) << got[1];
  EXPECT_EQ(m[7], "ends with its own line feed");
}

TEST(Log, LinesOfThreadsNeverMix) {
  CaptureStderr cap;
  constexpr int kThreads = 4, kLines = 200;
  // Long lines make a mix of two writes show up as a failed match.
  const std::string filler(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        std::string line = "t";
        line.append(std::to_string(t)).append(" ").append(filler).append(" ").append(std::to_string(i));
        Logf(line);
      }
    });
  for (auto& th : threads) th.join();
  std::istringstream lines(cap.take());
  int count = 0;
  const std::regex whole(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d t\d x{300} \d+)");
  for (std::string l; std::getline(lines, l); ++count) ASSERT_TRUE(std::regex_match(l, whole)) << l;
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(LogDeathTest, FatalEndsWithStatusOne) {
  EXPECT_EXIT(Fatalf("load config: open x.yaml: No such file or directory"), ::testing::ExitedWithCode(1),
              R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} load config: open x.yaml: No such file or directory)"
              "\n$");
}

}  // namespace
}  // namespace server
