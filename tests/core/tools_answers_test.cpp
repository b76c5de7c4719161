// The tools buffer answer by answer: a read of one NVS item takes only the
// answer that names it.
#include "tools_answers.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class ToolsAnswersTest : public ::testing::Test {
 protected:
  static uint32_t I(uint8_t n) { return TToolsAnswers::Item('i', n); }
  std::string Take(uint32_t item, uint32_t max = 255, bool named_only = false) {
    std::string answer;
    dropped_ = 0;
    answers_.Take(item, max, named_only, answer, dropped_);
    return answer;
  }
  TCircularBuffer buffer_{-1, nullptr, 4096, true};
  TToolsAnswers answers_{buffer_};
  uint32_t dropped_ = 0;
};

TEST_F(ToolsAnswersTest, AnAnswerIsTakenOnlyForTheItemItNames) {
  ASSERT_TRUE(answers_.Deliver("AAAA", I(5)));  // a late answer to an earlier request
  ASSERT_TRUE(answers_.Deliver("BBBB", I(0)));
  ASSERT_TRUE(answers_.Deliver("CCCC", I(1)));
  EXPECT_EQ(Take(I(2)), "");  // not come yet: nothing is taken, nothing dropped
  EXPECT_EQ(dropped_, 0u);
  EXPECT_EQ(Take(I(0)), "BBBB");
  EXPECT_EQ(dropped_, 4u);  // the one in front of it
  EXPECT_EQ(Take(I(1)), "CCCC");
  EXPECT_EQ(buffer_.Count(), 0u);
}

TEST_F(ToolsAnswersTest, ANamedAnswerIsTakenWholeWhateverItsLength) {
  ASSERT_TRUE(answers_.Deliver("xyz", I(3)));
  ASSERT_TRUE(answers_.Deliver("1234", I(4)));
  EXPECT_EQ(Take(I(3), 4), "xyz");  // short: the caller fails it, and it is gone
  EXPECT_EQ(Take(I(4), 4), "1234");
  ASSERT_TRUE(answers_.Deliver("123456", I(5)));
  EXPECT_EQ(Take(I(5), 4), "123456");
  EXPECT_EQ(buffer_.Count(), 0u);
}

TEST_F(ToolsAnswersTest, DataThatNamesNoItemIsTakenInItsOrder) {
  ASSERT_TRUE(answers_.Deliver("abcdefgh", TToolsAnswers::kNoItem));
  EXPECT_EQ(Take(I(0), 4), "abcd");
  EXPECT_EQ(Take(I(2), 4), "efgh");
  // Written straight into the buffer: counted as unnamed data in front.
  ASSERT_TRUE(buffer_.WriteAnsi("12"));
  ASSERT_TRUE(answers_.Deliver("3456", I(7)));
  EXPECT_EQ(Take(I(6), 4), "12");  // unnamed data, up to the named answer
  EXPECT_EQ(Take(I(6), 4), "");
  EXPECT_EQ(Take(I(7)), "3456");
}

// A device whose answers all name their item: data naming none answers no
// read, and an answer behind it is taken over it.
TEST_F(ToolsAnswersTest, ForADeviceThatNamesItsAnswersUnnamedDataAnswersNothing) {
  ASSERT_TRUE(answers_.Deliver("\x12\x34\x56\x78", TToolsAnswers::kNoItem));
  EXPECT_EQ(Take(I(8), 4, true), "");
  EXPECT_EQ(buffer_.Count(), 4u);
  ASSERT_TRUE(answers_.Deliver(std::string("*\0\0\0", 4), I(8)));
  EXPECT_EQ(Take(I(8), 4, true), std::string("*\0\0\0", 4));
  EXPECT_EQ(dropped_, 4u);
}

TEST_F(ToolsAnswersTest, BytesReadStraightFromTheBufferAreForgotten) {
  ASSERT_TRUE(answers_.Deliver("AAAA", I(0)));
  ASSERT_TRUE(answers_.Deliver("BBBB", I(1)));
  std::string s;
  buffer_.ReadAnsiString(s, 6);  // all of item 0's answer and half of item 1's
  EXPECT_EQ(Take(I(0)), "");
  EXPECT_EQ(Take(I(1)), "BB");
}

TEST_F(ToolsAnswersTest, ClearEmptiesTheBufferAndTakesBackItsFlag) {
  ASSERT_TRUE(answers_.Deliver("AAAA", I(0)));
  ASSERT_TRUE(answers_.Deliver("tab", TToolsAnswers::kNoItem));
  EXPECT_EQ(answers_.Clear(), 7u);
  EXPECT_FALSE(buffer_.CheckBufferCleared());
  ASSERT_TRUE(answers_.Deliver("CCCC", I(0)));
  EXPECT_EQ(Take(I(0)), "CCCC");
}

}  // namespace
