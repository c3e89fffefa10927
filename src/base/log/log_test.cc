/*
 * Checks the logging pieces mainly by sending records to in-memory writers and comparing the lines
 * that come out. Tests that call a line handler directly use a fixed instant and strip the time
 * prefix, while tests that go through a Logger get the real clock and so match substrings or line
 * ends. Tests that replace the process-wide logger save it first and put it back before their
 * writer goes away. The descriptor test uses real pipes, since it needs the system's own write
 * errors.
 */
#include "base/log/log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/log/handlers.h"
#include "base/log/writer.h"
#include "base/time_text.h"

namespace velmora::log {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// A fixed instant with a non-zero fraction, so both precisions show.
const std::chrono::system_clock::time_point kT =
    std::chrono::system_clock::time_point(std::chrono::seconds(1781784245)) + 123456789ns;

// Stamps the fixed instant kT, which textTail and jsonTail rely on to recognise the start of the
// line.
Record rec(Level level, std::string msg, std::vector<Attr> attrs = {}) {
  return Record{kT, level, std::move(msg), std::move(attrs)};
}

// The line after its time member, which the time helpers own.
std::string textTail(const std::string& line) {
  // The prefix is built with the handler's own time helper, so the expected text holds in any
  // local time zone. A line shorter than the prefix makes the last substr throw, which fails the
  // test as well.
  std::string prefix = "time=" + base::FormatRFC3339MilliLocal(kT) + " ";
  EXPECT_EQ(line.substr(0, prefix.size()), prefix);
  return line.substr(prefix.size());
}
std::string jsonTail(const std::string& line) {
  // The prefix takes in the comma after the time, so the tail starts at "level" and keeps the
  // closing brace.
  std::string prefix = "{\"time\":\"" + base::FormatRFC3339NanoLocal(kT) + "\",";
  EXPECT_EQ(line.substr(0, prefix.size()), prefix);
  return line.substr(prefix.size());
}

TEST(LevelTest, Names) {
  EXPECT_EQ(LevelName(Level::kDebug), "DEBUG");
  EXPECT_EQ(LevelName(Level::kInfo), "INFO");
  EXPECT_EQ(LevelName(Level::kWarn), "WARN");
  EXPECT_EQ(LevelName(Level::kError), "ERROR");
  // 2 lies between kInfo (0) and kWarn (4), so the distance is counted up from INFO; -5 is under
  // the lowest named level, kDebug (-4), so its distance is -1.
  EXPECT_EQ(LevelName(static_cast<Level>(2)), "INFO+2");
  EXPECT_EQ(LevelName(static_cast<Level>(-5)), "DEBUG-1");
}

TEST(TextHandlerTest, LineShapeAndValues) {
  struct Case {
    Attr attr;
    std::string want;
  };
  const base::Error boom = base::Error::New("dial tcp: refused");
  // The string cases mark the edge of quoting: a lone backslash and a printable non-ASCII letter
  // stay bare, while an empty value, a blank, '=', a no-break space and an invalid byte bring
  // quotes. Keys follow the same rule. The largest uint64_t would come out as -1 if it passed
  // through a signed type.
  const std::vector<Case> cases = {
      {String("k", "plain"), "k=plain"},
      {String("k", ""), "k=\"\""},
      {String("k", "two words"), "k=\"two words\""},
      {String("k", "a=b"), "k=\"a=b\""},
      {String("k", "say \"hi\""), R"(k="say \"hi\"")"},
      {String("k", "line\nbreak"), R"(k="line\nbreak")"},
      {String("k", "tab\there"), R"(k="tab\there")"},
      {String("k", R"(C:\dir)"), R"(k=C:\dir)"},
      {String("k", "h\xc3\xa9llo"), "k=h\xc3\xa9llo"},
      {String("k", "nb\xc2\xa0sp"), R"(k="nb\u00a0sp")"},
      {String("k", "bad\xff"), R"(k="bad\xff")"},
      {String("two words", "v"), "\"two words\"=v"},
      {Int("k", -42), "k=-42"},
      {Uint("k", std::numeric_limits<uint64_t>::max()), "k=18446744073709551615"},
      {Float("k", 1.5), "k=1.5"},
      {Float("k", 1e21), "k=1e+21"},
      {Bool("k", true), "k=true"},
      {Duration("k", 1500ms), "k=1.5s"},
      {Duration("k", 90min), "k=1h30m0s"},
      {Err(boom), "error=\"dial tcp: refused\""},
      {ErrAttr("cause", base::Error::New("eof")), "cause=eof"},
      {Null("k"), "k=<nil>"},
      {Time("k", kT), "k=" + base::FormatRFC3339MilliLocal(kT)},
  };
  for (const Case& c : cases) {
    StringWriter out;
    TextHandler h(out, Level::kInfo);
    ASSERT_TRUE(h.Handle(rec(Level::kInfo, "m", {c.attr})));
    // Must be an ASSERT, since the next line takes element 0 of what may be an empty list.
    ASSERT_THAT(out.Lines(), ::testing::SizeIs(1)) << c.want;
    EXPECT_EQ(textTail(out.Lines()[0]), "level=INFO msg=m " + c.want);
    // Checked on the raw text because Lines() drops the line ends.
    EXPECT_EQ(out.str().back(), '\n');
  }

  // The message has a blank here and is quoted like any value, while the port stays bare.
  StringWriter out;
  TextHandler h(out, Level::kDebug);
  ASSERT_TRUE(h.Handle(rec(Level::kWarn, "server started", {Int("port", 8080)})));
  EXPECT_EQ(textTail(out.Lines()[0]), "level=WARN msg=\"server started\" port=8080");
}

TEST(JSONHandlerTest, LineShapeAndValues) {
  struct Case {
    Attr attr;
    std::string want;
  };
  const std::vector<Case> cases = {
      {String("k", "plain"), R"("k":"plain")"},
      {String("k", "<a href=\"x\">&</a>"), R"("k":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {String("k", "nl\n\\ \x01"), R"("k":"nl\n\\ \u0001")"},
      {String("k", "h\xc3\xa9llo"), "\"k\":\"h\xc3\xa9llo\""},
      {String("k", "bad\xff"), R"("k":"bad\ufffd")"},
      {String("k\"ey", ""), R"("k\"ey":"")"},
      {Int("k", -42), R"("k":-42)"},
      {Uint("k", std::numeric_limits<uint64_t>::max()), R"("k":18446744073709551615)"},
      {Float("k", 1.5), R"("k":1.5)"},
      {Float("k", 100), R"("k":100)"},
      {Float("k", 1e21), R"("k":1e+21)"},
      {Float("k", 1e20), R"("k":100000000000000000000)"},
      {Float("k", 1e-7), R"("k":1e-7)"},
      {Float("k", 0.000001), R"("k":0.000001)"},
      {Float("k", std::numeric_limits<double>::quiet_NaN()), R"("k":"NaN")"},
      {Bool("k", false), R"("k":false)"},
      {Duration("k", 1500ms), R"("k":1500000000)"},
      {Err(base::Error::New("dial <tcp>")), R"("error":"dial \u003ctcp\u003e")"},
      {Null("k"), R"("k":null)"},
      {Time("k", kT), "\"k\":\"" + base::FormatRFC3339NanoLocal(kT) + "\""},
  };
  for (const Case& c : cases) {
    StringWriter out;
    JSONHandler h(out, Level::kInfo);
    ASSERT_TRUE(h.Handle(rec(Level::kError, "m", {c.attr})));
    ASSERT_THAT(out.Lines(), ::testing::SizeIs(1)) << c.want;
    // The whole tail is compared, so anything written between the attribute and the closing brace
    // would fail the case.
    EXPECT_EQ(jsonTail(out.Lines()[0]), R"("level":"ERROR","msg":"m",)" + c.want + "}");
    EXPECT_EQ(out.str().back(), '\n');
  }
}

TEST(JSONHandlerTest, KeepsOrderAndRepeatedKeys) {
  StringWriter out;
  // The second With must add after the first, and "n" is used once here and twice in the record to
  // show that nothing is merged.
  Logger logger = Logger(std::make_shared<JSONHandler>(out, Level::kInfo))
                      .With({String("service", "s"), Int("n", 1)})
                      .With({String("z", "last-added")});
  logger.Info("hi <there>", {Int("n", 2), String("a", "x"), Int("n", 3)});
  ASSERT_THAT(out.Lines(), ::testing::SizeIs(1));
  const std::string line = out.Lines()[0];
  EXPECT_EQ(line.substr(0, 9), "{\"time\":\"");
  // Compared as text, since a parsed nlohmann object would sort the keys and hold only one "n".
  // The quote that opens the pattern closes the time value, so "level" must follow it directly.
  EXPECT_THAT(line,
              HasSubstr(R"(","level":"INFO","msg":"hi \u003cthere\u003e","service":"s","n":1,)"
                        R"("z":"last-added","n":2,"a":"x","n":3})"));
  // accept checks the syntax only and does not object to repeated keys.
  EXPECT_TRUE(nlohmann::json::accept(line));
}

TEST(TextHandlerTest, WithAttrsComeBeforeRecordAttrs) {
  StringWriter out;
  Logger base(std::make_shared<TextHandler>(out, Level::kInfo));
  Logger a = base.With({String("service", "velmora-server")});
  Logger b = a.With({Int("pid", 7)});
  // Logging through the most derived logger first shows that deriving and using it left a and base
  // unchanged; EndsWith would catch an attribute that leaked back into them.
  b.Info("m", {Bool("ok", true)});
  a.Info("m");
  base.Info("m");
  EXPECT_THAT(out.Lines(), ElementsAre(HasSubstr("msg=m service=velmora-server pid=7 ok=true"),
                                       ::testing::EndsWith("msg=m service=velmora-server"),
                                       ::testing::EndsWith("msg=m")));
}

TEST(LoggerTest, LevelFiltering) {
  StringWriter out;
  Logger logger(std::make_shared<TextHandler>(out, Level::kWarn));
  EXPECT_FALSE(logger.Enabled(Level::kInfo));
  EXPECT_TRUE(logger.Enabled(Level::kWarn));
  logger.Debug("d");
  logger.Info("i", {Int("n", 1)});
  logger.Warn("w");
  // Takes the vector overload, while the calls above take the initializer_list one; both must
  // filter and format alike.
  logger.Error("e", std::vector<Attr>{Int("n", 2)});
  logger.Log(Level::kError, "l");
  EXPECT_THAT(out.Lines(),
              ElementsAre(HasSubstr("level=WARN msg=w"), HasSubstr("level=ERROR msg=e n=2"),
                          HasSubstr("level=ERROR msg=l")));

  Logger none;  // discards, never crashes
  EXPECT_FALSE(none.Enabled(Level::kError));
  none.Error("lost", {Int("n", 1)});
  // With returns a logger without a handler as it is, so no null handler is called.
  none.With({Int("n", 1)}).Error("lost");
}

TEST(LoggerTest, DefaultCanBeReplaced) {
  // The default as the program starts, whatever tests ran before in this
  // process: the threadsafe style runs the statement in a fresh one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits with 0 only when INFO is enabled and DEBUG is not.
  EXPECT_EXIT(
      {
        const Logger initial = Default();
        std::exit(initial.Enabled(Level::kInfo) && !initial.Enabled(Level::kDebug) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  Logger saved = Default();
  StringWriter out;
  SetDefault(Logger(std::make_shared<JSONHandler>(out, Level::kDebug)));
  Default().Debug("via default");
  // Must run before out is destroyed, as the installed handler holds a reference to it. SetDefault
  // opens the level again, so saved returns with its handler but without the INFO minimum it had
  // at program start.
  SetDefault(saved);
  EXPECT_THAT(out.Lines(), ElementsAre(HasSubstr(R"("msg":"via default")")));
}

TEST(LoggerTest, DefaultLevelReachesEveryLoggerOfTheDefault) {
  const Logger saved = Default();
  StringWriter out;
  SetDefault(Logger(std::make_shared<JSONHandler>(out, Level::kDebug)));
  // Taken before any level change; the handler made by With shares the level of the default it
  // came from, which the next steps rely on.
  const Logger early = Default().With({String("component", "early")});
  EXPECT_TRUE(early.Enabled(Level::kDebug));  // installed: its own level decides

  // The minimum is now 4, so both INFO records (0) are dropped, also through early, although the
  // JSON handler itself would take them.
  SetDefaultLevel(Level::kWarn);
  early.Info("dropped: below the new level");
  Default().Info("dropped too");
  Default().Warn("kept");
  early.Error("kept too");

  // Lowering works through the same shared level, so early logs again without being fetched anew.
  SetDefaultLevel(Level::kDebug);
  early.Debug("kept again");

  // Starts a fresh level that early does not share; from here on only Default() is used.
  SetDefault(Logger(std::make_shared<JSONHandler>(out, Level::kDebug)));
  SetDefaultLevel(Level::kError);
  Default().Warn("dropped: below the level of the new default");
  // The logger passed in carries a filter set to kError. Were it wrapped again instead of
  // unwrapped, that old level would still drop the DEBUG record below.
  SetDefault(Default());  // putting a default back does not stack levels
  Default().Debug("kept: a new default lets everything through");

  SetDefault(saved);
  EXPECT_THAT(out.Lines(),
              ElementsAre(HasSubstr(R"("msg":"kept")"), HasSubstr(R"("msg":"kept too")"),
                          HasSubstr(R"("msg":"kept again")"),
                          HasSubstr(R"("msg":"kept: a new default lets everything through")")));
}

// Records what it was given; optionally scribbles on its copy or fails.
class ProbeHandler : public Handler {
 public:
  ProbeHandler(Level min, bool scribble, std::optional<base::Error> fail)
      : min_(min), scribble_(scribble), fail_(std::move(fail)) {}
  bool Enabled(Level level) const override { return level >= min_; }
  base::Status Handle(const Record& r) override {
    // Stored before the scribbling, so seen shows the record as it arrived.
    seen.push_back(r);
    if (scribble_) {
      // Allowed only because the fan-out passes a copy that is not const; changing a Record
      // declared const would be undefined behaviour, so a scribbling probe must not be given one
      // directly.
      auto& mine = const_cast<Record&>(r);  // a handler that edits its own copy
      mine.message = "changed";
      mine.attrs.push_back(String("added", "x"));
    }
    // Fails only after storing the record, so a test can tell a handler that failed from one that
    // was never called.
    if (fail_) return base::Fail(*fail_);
    return base::Ok();
  }
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const override {
    auto h = std::make_shared<ProbeHandler>(*this);
    h->with.insert(h->with.end(), attrs.begin(), attrs.end());
    return h;
  }
  std::vector<Record> seen;
  std::vector<Attr> with;

 private:
  Level min_;
  bool scribble_;
  std::optional<base::Error> fail_;
};

TEST(FanoutHandlerTest, CopiesLevelsAndErrors) {
  const base::Error e1 = base::Error::New("disk full");
  const base::Error e2 = base::Error::New("pipe closed");
  auto failing1 = std::make_shared<ProbeHandler>(Level::kDebug, true, e1);
  auto info_only = std::make_shared<ProbeHandler>(Level::kInfo, false, std::nullopt);
  auto failing2 = std::make_shared<ProbeHandler>(Level::kDebug, false, e2);
  // The handler that scribbles and fails comes first, so harm to the record or an early stop would
  // show in the two after it.
  FanoutHandler fan({failing1, info_only, failing2});

  EXPECT_TRUE(fan.Enabled(Level::kDebug));
  EXPECT_FALSE(FanoutHandler({info_only}).Enabled(Level::kDebug));

  const Record r = rec(Level::kInfo, "orig", {Int("n", 1)});
  auto st = fan.Handle(r);
  ASSERT_FALSE(st);
  // The messages are joined in handler order, one on each line.
  EXPECT_EQ(st.error().message(), "disk full\npipe closed");
  // The joined error must still be recognised as either of its parts, not just carry their text.
  EXPECT_TRUE(base::Is(st.error(), e1));
  EXPECT_TRUE(base::Is(st.error(), e2));
  // The first handler failed and changed its copy; the others got the record intact.
  ASSERT_EQ(info_only->seen.size(), 1u);
  EXPECT_EQ(info_only->seen[0].message, "orig");
  // A shared record would have two attributes here, as the first handler adds one.
  EXPECT_EQ(info_only->seen[0].attrs.size(), 1u);
  ASSERT_EQ(failing2->seen.size(), 1u);
  EXPECT_EQ(failing2->seen[0].message, "orig");
  EXPECT_EQ(r.message, "orig");

  // DEBUG skips the INFO handler.
  (void)fan.Handle(rec(Level::kDebug, "dbg"));
  // The count is still 1 from the INFO record, while failing2, which takes DEBUG, has now seen
  // both.
  EXPECT_EQ(info_only->seen.size(), 1u);
  EXPECT_EQ(failing2->seen.size(), 2u);
}

TEST(FanoutHandlerTest, WithAttrsReachesEveryHandler) {
  StringWriter text_out, json_out;
  Logger logger(std::make_shared<FanoutHandler>(std::vector<std::shared_ptr<Handler>>{
      std::make_shared<TextHandler>(text_out, Level::kInfo),
      std::make_shared<JSONHandler>(json_out, Level::kDebug)}));
  Logger with = logger.With({String("env", "test")});
  with.Info("m", {Int("n", 1)});
  // Passes the fan-out because the JSON handler takes DEBUG; the text handler must still skip it,
  // so text_out ends up with two lines and json_out with three.
  with.Debug("d");
  // The logger that With was called on must not have gained "env" in either output.
  logger.Info("bare");
  EXPECT_THAT(text_out.Lines(), ElementsAre(::testing::EndsWith("msg=m env=test n=1"),
                                            ::testing::EndsWith("msg=bare")));
  EXPECT_THAT(json_out.Lines(), ElementsAre(::testing::EndsWith(R"("msg":"m","env":"test","n":1})"),
                                            ::testing::EndsWith(R"("msg":"d","env":"test"})"),
                                            ::testing::EndsWith(R"("msg":"bare"})")));
}

TEST(LoggerTest, ConcurrentRecordsStayWhole) {
  StringWriter text_out, json_out;
  Logger logger = Logger(std::make_shared<FanoutHandler>(std::vector<std::shared_ptr<Handler>>{
                             std::make_shared<TextHandler>(text_out, Level::kInfo),
                             std::make_shared<JSONHandler>(json_out, Level::kInfo)}))
                      .With({String("service", "velmora-server")});
  constexpr int kThreads = 8, kPerThread = 300;
  // Long lines make it likelier that a line written in pieces would be seen mixed with another.
  const std::string pad(200, 'x');
  {
    // The jthreads join when the vector is destroyed, so the end of this block waits for all the
    // records before the writers are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it; what is captured by reference
      // outlives the threads.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          logger.Info("tick", {Int("t", t), Int("i", i), String("pad", pad)});
        }
      });
    }
  }
  std::set<std::pair<int, int>> seen;
  for (const std::string& line : json_out.Lines()) {
    auto j = nlohmann::json::parse(line);  // throws on a torn line
    EXPECT_EQ(j["pad"], pad);
    seen.emplace(j["t"].get<int>(), j["i"].get<int>());
  }
  // 8 threads with 300 records each give 2400 distinct pairs, so a lost record shows. The set
  // hides doubled ones; the line count of the text output below would reveal those there.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
  const auto text_lines = text_out.Lines();
  EXPECT_EQ(text_lines.size(), static_cast<size_t>(kThreads * kPerThread));
  for (const std::string& line : text_lines) {
    EXPECT_THAT(line, ::testing::EndsWith("pad=" + pad));
  }
}

TEST(StringWriterTest, Lines) {
  StringWriter w;
  EXPECT_THAT(w.Lines(), IsEmpty());
  ASSERT_TRUE(w.Write("a\nb\n"));
  ASSERT_TRUE(w.Write("c"));
  // A final "\n" adds no empty line, and text without one still counts as a line.
  EXPECT_THAT(w.Lines(), ElementsAre("a", "b", "c"));
}

// A descriptor writer whose write failed (its reader went away, or the
// descriptor was closed under it) writes nothing there any more, even once
// the number names a working pipe again, and gives the first error for
// every later record.
TEST(FdWriterTest, StopsWritingAtItsFirstFailure) {
  // By default, writing to a pipe without a reader raises SIGPIPE and ends the process; ignored,
  // the write fails with an error instead. The old action is put back at the end for later tests.
  struct sigaction ignore = {}, old = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  struct Case {
    const char* name;
    bool reader_gone;  // else the descriptor is closed
    const char* error;
  };
  for (const Case& c : {Case{"reader gone", true, "Broken pipe"},
                        Case{"descriptor closed", false, "Bad file descriptor"}}) {
    SCOPED_TRACE(c.name);
    int first[2], second[2];
    ASSERT_EQ(::pipe(first), 0);
    // Non-blocking, so that the read at the end returns at once when the pipe is empty.
    ASSERT_EQ(::pipe2(second, O_NONBLOCK), 0);  // before the close takes a number
    // Kept apart because the number is still needed after the descriptor behind it has been
    // closed.
    const int fd = first[1];
    FdWriter w(fd);
    ASSERT_TRUE(w.Write("kept\n"));
    ::close(c.reader_gone ? first[0] : first[1]);
    auto failed = w.Write("lost\n");
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().message(), HasSubstr(c.error));

    // dup2 first closes fd if it is still open, as it is when only the reader went away. From here
    // a write to fd would succeed and land in the second pipe.
    ASSERT_EQ(::dup2(second[1], fd), fd);  // the number works again
    auto later = w.Write("never\n");
    ASSERT_FALSE(later);
    EXPECT_THAT(later.error().message(), HasSubstr(c.error));
    char buf[16];
    // -1 means the pipe is empty: its write end is still open, so read cannot report end of file,
    // and a stray record would give a positive count.
    EXPECT_EQ(::read(second[0], buf, sizeof buf), -1) << "written after its failure";
    // After dup2, fd is open in both cases. first[0] is already closed when the reader was the one
    // to go, so -1 takes its place and is skipped.
    for (int d : {fd, second[0], second[1], c.reader_gone ? -1 : first[0]}) {
      if (d >= 0) ::close(d);
    }
  }
  ::sigaction(SIGPIPE, &old, nullptr);
}

}  // namespace
}  // namespace velmora::log
