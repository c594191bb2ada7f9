/*
 * Exercises the two layers that carry messages between the main program and the runner: JSON
 * messages, and the length-prefixed frames around them. The message tests hand payload text to the
 * decoders and compare what the encoders write byte for byte, so member order and number format
 * count. The frame tests push bytes through a real pipe into a FrameReader, closing the write end
 * where the stream is meant to end.
 */
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "protocol/frames.hpp"
#include "protocol/messages.hpp"

namespace vantrel::runner {
namespace {

const std::string kRun =
    R"({"type":"run","id":7,"source":"s","input":{"k":1},"files":false,"limits":{"ms":2000,"memoryMb":64,"fuel":9}})";

TEST(ToRunner, ReadsTheMessagesItsSenderMayWrite) {
  struct Case {
    std::string payload;
    bool valid;
  };
  // Members the decoder doesn't name may be present and even repeated, as "note" and "x" are; the
  // ones it names may not repeat. The bounds are those of the unsigned types: an id of
  // 18446744073709551615 (2^64 - 1) passes and one more fails, and memoryMb passes at 4294967295
  // and fails at 4294967296. The byte 0xff in the last case is never valid UTF-8.
  const std::vector<Case> cases = {
      {kRun, true},
      {" \t\r\n" + kRun + "\n ", true},
      {R"({"id":7,"source":"s","input":null,"files":true,"limits":{"fuel":9,"ms":2000,"memoryMb":64},"type":"run"})",
       true},
      {R"({"type":"run","note":1,"note":2,"id":7,"source":"s","input":1,"files":false,"limits":{"ms":1,"memoryMb":1,"fuel":1,"x":0,"x":1}})",
       true},
      {R"({"type":"run","id":18446744073709551615,"source":"","input":1,"files":false,"limits":{"ms":0,"memoryMb":4294967295,"fuel":0}})",
       true},
      {R"({"type":"file","id":3})", true},
      {R"({"type":"file","id":3,"text":null,"error":"no"})", true},
      // Numbers must be exact unsigned integers in range.
      {R"({"type":"run","id":7,"source":"s","input":1,"files":false,"limits":{"ms":2000.0,"memoryMb":64,"fuel":9}})",
       false},
      {R"({"type":"run","id":7,"source":"s","input":1,"files":false,"limits":{"ms":2e3,"memoryMb":64,"fuel":9}})",
       false},
      {R"({"type":"run","id":7,"source":"s","input":1,"files":false,"limits":{"ms":1,"memoryMb":4294967296,"fuel":9}})",
       false},
      {R"({"type":"run","id":-1,"source":"s","input":1,"files":false,"limits":{"ms":1,"memoryMb":1,"fuel":9}})", false},
      {R"({"type":"run","id":18446744073709551616,"source":"s","input":1,"files":false,"limits":{"ms":1,"memoryMb":1,"fuel":9}})",
       false},
      // Named members once each, all required ones present, exact types.
      {R"({"type":"run","id":7,"id":7,"source":"s","input":1,"files":false,"limits":{"ms":1,"memoryMb":1,"fuel":9}})",
       false},
      {R"({"type":"run","id":7,"source":"s","input":1,"files":false,"limits":{"ms":1,"ms":1,"memoryMb":1,"fuel":9}})",
       false},
      {R"({"type":"file","type":"file","id":3})", false},
      {R"({"type":"run","id":7,"source":"s","files":false,"limits":{"ms":1,"memoryMb":1,"fuel":9}})", false},
      {R"({"type":"run","id":7,"source":"s","input":1,"files":0,"limits":{"ms":1,"memoryMb":1,"fuel":9}})", false},
      {R"({"type":"run","id":7,"source":"s","input":1,"files":false,"limits":[1,1,9]})", false},
      {R"({"type":"file","id":3,"text":5})", false},
      {R"({"id":3})", false},
      {R"({"type":"ready","id":3})", false},
      {R"({"type":1,"id":3})", false},
      {"", false},
      {"[]", false},
      {kRun + "x", false},
      {R"({"type":"file","id":3,"text":")" + std::string("\xff") + R"("})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_to_runner(c.payload).has_value(), c.valid) << c.payload;
}

TEST(ToRunner, ValuesKeepTheLastRepeatedKeyAndNestAtMost127Deep) {
  auto message = decode_to_runner(
      R"({"type":"run","id":1,"source":"","input":{"b":1,"a":2,"b":3},"files":false,"limits":{"ms":1,"memoryMb":1,"fuel":1}})");
  ASSERT_TRUE(message);
  // Of the two values for "b" the later one, 3, stays, and the keys are written in sorted order.
  EXPECT_EQ(write_json(std::get<RunMessage>(*message).input), R"({"a":2,"b":3})");

  // For a depth of 127 the message object counts as one level and 126 brackets make up the rest;
  // at 128 there are 127 brackets, and the decoder refuses.
  auto nested = [](int depth) {  // the message is the first level
    return R"({"type":"run","id":1,"source":"","files":false,"limits":{"ms":1,"memoryMb":1,"fuel":1},"input":)" +
           std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(decode_to_runner(nested(127)));
  EXPECT_FALSE(decode_to_runner(nested(128)));
}

// Read as the guest's answers are.
TEST(ToRunner, HalfASurrogatePairAloneIsReadAsTheReplacementCharacter) {
  auto halves = decode_to_runner(
      R"({"type":"run","id":1,"source":"a\ud83d","input":{"\udc4d":"\ud83d\udc4d"},"files":false,"limits":{"ms":1,"memoryMb":1,"fuel":1}})");
  ASSERT_TRUE(halves);
  EXPECT_EQ(std::get<RunMessage>(*halves).source, "a\uFFFD");
  EXPECT_EQ(std::get<RunMessage>(*halves).input, (Json{{"\uFFFD", "\U0001F44D"}}));
}

TEST(FromRunner, IsWrittenCanonically) {
  RunResult ok;
  // Inside the output the keys are sorted and 2.0 stays 2.0, not 2. The message's own members keep
  // a fixed order instead, with type first.
  ok.output = Json::parse(R"({"b":1,"a":2.0})");
  EXPECT_EQ(encode(FromRunner{DoneMessage{7, ok}}),
            R"({"type":"done","id":7,"result":{"output":{"a":2.0,"b":1},"failure":null,"message":null,"logs":[],"elapsedMs":0,"fuelUsed":0}})");
  RunResult failed;
  failed.failure = FailureKind::script;
  failed.message = "The sandbox stopped it: x/y";
  failed.logs = {"a\tb\nc\x01"};
  failed.elapsed_ms = 12;
  // The largest 64-bit value must be written digit for digit; passing through a double would round
  // it.
  failed.fuel_used = 18446744073709551615u;
  EXPECT_EQ(
      encode(FromRunner{DoneMessage{0, failed}}),
      R"({"type":"done","id":0,"result":{"output":null,"failure":"script","message":"The sandbox stopped it: x/y","logs":["a\tb\nc\u0001"],"elapsedMs":12,"fuelUsed":18446744073709551615}})");
  EXPECT_EQ(encode(FromRunner{ReadyMessage{true}}), R"({"type":"ready","sandboxed":true})");
  EXPECT_EQ(encode(FromRunner{ReadFileMessage{3, "fh_1"}}), R"({"type":"readFile","id":3,"handle":"fh_1"})");
  EXPECT_EQ(encode(ToRunner{FileMessage{3, "t", std::nullopt}}), R"({"type":"file","id":3,"text":"t","error":null})");
}

TEST(FromRunner, TheMainProgramReadsWhatTheRunnerWritesAndRefusesTheRest) {
  RunResult failed;
  failed.failure = FailureKind::memory;
  failed.message = "m";
  failed.logs = {"l"};
  auto back = decode_from_runner(encode(FromRunner{DoneMessage{4, failed}}));
  ASSERT_TRUE(back);
  const auto& done = std::get<DoneMessage>(*back);
  EXPECT_EQ(done.id, 4u);
  EXPECT_EQ(done.result.failure, FailureKind::memory);
  EXPECT_EQ(done.result.logs, std::vector<std::string>{"l"});
  // An unknown type, missing members, a failure name outside the known ones and text after the
  // closing brace all make decoding fail.
  for (const char* bad : {R"({"type":"hello"})", R"({"type":"ready"})", R"({"type":"readFile","id":1})",
                          R"({"type":"done","id":1,"result":{"logs":[],"elapsedMs":0}})",
                          R"({"type":"done","id":1,"result":{"failure":"tired","logs":[],"elapsedMs":0,"fuelUsed":0}})",
                          R"({"type":"ready","sandboxed":true} x)"}) {
    EXPECT_FALSE(decode_from_runner(bad)) << bad;
  }
}

struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  // Setting the descriptor to -1 keeps the destructor from closing it a second time, when the
  // number might already belong to something else.
  void close_writer() {
    ::close(fds[1]);
    fds[1] = -1;
  }
  int fds[2] = {-1, -1};
};

TEST(Frames, FourMebibytesPassAndOneByteMoreIsRefusedUnread) {
  Pipe pipe;
  std::string big(max_frame_bytes, ' ');
  // The frame is far larger than a pipe's buffer, so the write blocks until the reader drains it.
  // Writing and reading on one thread would hang.
  std::thread writer([&] {
    EXPECT_TRUE(write_whole(pipe.fds[1], *frame_bytes(big), false));
    // The length is little-endian: 0x00400001. No payload follows and the write end stays open, so
    // a reader that waited for the payload instead of refusing the length would hang here.
    const char too_long[] = {0x01, 0x00, 0x40, 0x00};  // 4,194,305
    EXPECT_TRUE(write_whole(pipe.fds[1], std::string_view(too_long, 4), false));
  });
  FrameReader reader(pipe.fds[0]);
  auto first = reader.next();
  // Two layers: the outer one is false on an error, the inner one is empty at the end of the
  // stream.
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->size(), max_frame_bytes);
  auto second = reader.next();
  writer.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), frame_too_large);
  // The sending side keeps the same limit: one byte over and no frame is made.
  EXPECT_FALSE(frame_bytes(big + " "));
}

TEST(Frames, AStreamEndingInsideALengthIsAnEndAndInsideAPayloadAnError) {
  // A length takes four bytes, so 0 to 3 bytes never complete one. The reader then reports the
  // end, a result without a payload, and not an error.
  for (int bytes = 0; bytes < 4; ++bytes) {
    Pipe pipe;
    ASSERT_TRUE(write_whole(pipe.fds[1], std::string(static_cast<size_t>(bytes), '\x01'), false));
    pipe.close_writer();
    FrameReader reader(pipe.fds[0]);
    auto got = reader.next();
    ASSERT_TRUE(got) << bytes;
    EXPECT_FALSE(*got) << bytes;
  }
  Pipe pipe;
  // The explicit size of 7 is needed because the literal contains zero bytes. The length promises
  // five bytes, but just "abc" arrives before the end.
  ASSERT_TRUE(write_whole(pipe.fds[1], std::string("\x05\0\0\0abc", 7), false));
  pipe.close_writer();
  FrameReader reader(pipe.fds[0]);
  auto cut = reader.next();
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), frame_cut_short);
}

}  // namespace
}  // namespace vantrel::runner
