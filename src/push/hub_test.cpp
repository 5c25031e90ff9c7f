/*
 * Checks the exact JSON of the frames and, with a live hub, which frames reach each subscriber and
 * when it is woken. The hub tests send events through a coin's sinks, call Flush so that the hub's
 * thread has finished queuing, then drain and compare; without the Flush the reads would race with
 * that thread. Expected frames are mostly built with the frame functions themselves, so their text
 * is pinned by the first test alone. Wake counters are atomic because the hub's thread raises
 * them.
 */
#include "push/hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "push/frames.h"

namespace txg::push {
namespace {

// Reads up to the nullopt, which also marks the subscriber as waiting, so the next event for it
// calls its wake.
std::vector<std::string> Drain(Subscriber& s) {
  std::vector<std::string> frames;
  while (auto f = s.Next()) frames.push_back(std::move(*f));
  return frames;
}

// The hash follows from the height, 5 giving "h5", so two blocks of one height look the same.
driver::BlockMirrored Block(uint64_t height, std::vector<driver::AddressActivity> activity = {}) {
  return {height, "h" + std::to_string(height), std::move(activity)};
}

// An absent height leaves its member out altogether instead of writing null.
TEST(Frames, MembersInNameOrder) {
  EXPECT_EQ(BlockFrame("ltc", "ab", 7, 1),
            R"({"cointype":"ltc","event":"block","hash":"ab","height":7,"seq":1})");
  EXPECT_EQ(
      AddressFrame("m1", "ltc", 7, 2, "t1"),
      R"({"address":"m1","cointype":"ltc","event":"address","height":7,"seq":2,"txid":"t1"})");
  EXPECT_EQ(AddressFrame("m1", "ltc", std::nullopt, 2, "t1"),
            R"({"address":"m1","cointype":"ltc","event":"address","seq":2,"txid":"t1"})");
  const uint64_t undone[] = {8, 9};
  EXPECT_EQ(
      ReorgFrame("ltc", 7, "ab", 3, undone),
      R"({"cointype":"ltc","event":"reorg","forkheight":7,"hash":"ab","seq":3,"undone":[8,9]})");
}

TEST(Hub, MatchesAddressesThenBlockWithContiguousSeq) {
  Hub hub;
  Filter filter{true, false, {"a1", "a2"}};
  auto s = hub.Subscribe("ltc", filter, [] {});
  auto other_coin = hub.Subscribe("btc", filter, [] {});
  auto blocks_only = hub.Subscribe("ltc", Filter{true, false, {}}, [] {});
  auto& sink = hub.SinkFor("ltc");
  // Two watched addresses against four entries take the map lookup. It finds entries 1 and 3 for
  // "a2" and 2 for "a1", sorted to 1, 2, 3; "zz" uses up no seq, so the block frame gets 4.
  sink.BlockWritten(Block(5, {{"zz", "t0"}, {"a2", "t1"}, {"a1", "t1"}, {"a2", "t2"}}));
  sink.Reorganised({4, "h4", {5}});
  sink.BlockWritten(Block(5));
  hub.Flush();
  EXPECT_EQ(Drain(*s), (std::vector<std::string>{
                           AddressFrame("a2", "ltc", 5, 1, "t1"),
                           AddressFrame("a1", "ltc", 5, 2, "t1"),
                           AddressFrame("a2", "ltc", 5, 3, "t2"),
                           BlockFrame("ltc", "h5", 5, 4),
                           ReorgFrame("ltc", 4, "h4", 5, std::vector<uint64_t>{5}),
                           BlockFrame("ltc", "h5", 5, 6),
                       }));
  // Two blocks and the reorganisation, which no filter holds back.
  EXPECT_EQ(Drain(*blocks_only).size(), 3u);
  // The same filter under another cointype gets nothing, not even the reorganisation.
  EXPECT_TRUE(Drain(*other_coin).empty());
}

// A transaction entering the mempool view reaches only the subscriptions
// that asked for unconfirmed transactions and watch one of its addresses,
// once per such address and without a height; its block later tells it
// again with the height, in the same run of "seq".
TEST(Hub, UnconfirmedTransactionsReachOnlySubscriptionsThatAsked) {
  Hub hub;
  auto asked = hub.Subscribe("ltc", Filter{true, true, {"a1", "a2"}}, [] {});
  auto not_asked = hub.Subscribe("ltc", Filter{true, false, {"a1", "a2"}}, [] {});
  auto unwatched = hub.Subscribe("ltc", Filter{false, true, {"zz"}}, [] {});
  auto other_coin = hub.Subscribe("btc", Filter{false, true, {"a1"}}, [] {});
  // "q" is watched by nobody here. The frames follow the transaction's own order, "a2" before
  // "a1", not the filter's.
  hub.MempoolSinkFor("ltc").TransactionAdmitted({"t1", {"q", "a2", "a1"}});
  hub.SinkFor("ltc").BlockWritten(Block(6, {{"a1", "t1"}}));
  hub.Flush();
  EXPECT_EQ(Drain(*asked), (std::vector<std::string>{
                               AddressFrame("a2", "ltc", std::nullopt, 1, "t1"),
                               AddressFrame("a1", "ltc", std::nullopt, 2, "t1"),
                               AddressFrame("a1", "ltc", 6, 3, "t1"),
                               BlockFrame("ltc", "h6", 6, 4),
                           }));
  // Its seq starts at 1 with the block: the mempool event it did not ask for took no number.
  EXPECT_EQ(Drain(*not_asked), (std::vector<std::string>{AddressFrame("a1", "ltc", 6, 1, "t1"),
                                                         BlockFrame("ltc", "h6", 6, 2)}));
  EXPECT_TRUE(Drain(*unwatched).empty());
  EXPECT_TRUE(Drain(*other_coin).empty());
}

// Many watched addresses against a small block take the other way of
// matching; the result is the same.
TEST(Hub, LargeFilterMatchesInBlockOrder) {
  Hub hub;
  Filter filter{false, false, {}};
  // With "a1" this makes 51 watched addresses against three entries, so the block is walked. No
  // block frame follows, as the filter's `blocks` is false.
  for (int i = 0; i < 50; ++i) filter.addresses.insert("x" + std::to_string(i));
  filter.addresses.insert("a1");
  auto s = hub.Subscribe("ltc", filter, [] {});
  hub.SinkFor("ltc").BlockWritten(Block(3, {{"x7", "t1"}, {"q", "t1"}, {"a1", "t2"}}));
  hub.Flush();
  EXPECT_EQ(Drain(*s), (std::vector<std::string>{AddressFrame("x7", "ltc", 3, 1, "t1"),
                                                 AddressFrame("a1", "ltc", 3, 2, "t2")}));
}

TEST(Hub, WakesOnlyAReaderThatDrainedItsQueue) {
  Hub hub;
  std::atomic<int> wakes{0};
  auto s = hub.Subscribe("ltc", Filter{true, false, {}}, [&] { ++wakes; });
  auto& sink = hub.SinkFor("ltc");
  sink.BlockWritten(Block(1));
  sink.BlockWritten(Block(2));
  hub.Flush();
  // A new subscriber counts as waiting, so block 1 wakes it; block 2 finds the wake already spent.
  EXPECT_EQ(wakes, 1);
  // Takes one of two frames and never meets the nullopt, so the subscriber is not waiting when
  // block 3 comes.
  EXPECT_TRUE(s->Next());
  sink.BlockWritten(Block(3));
  hub.Flush();
  EXPECT_EQ(wakes, 1);  // it has not drained its queue yet
  // Blocks 2 and 3 were left; reading past them sets up the wake for block 4.
  EXPECT_EQ(Drain(*s).size(), 2u);
  sink.BlockWritten(Block(4));
  hub.Flush();
  EXPECT_EQ(wakes, 2);
}

// With room for three frames, the subscriber that never reads is filled by blocks 1 to 3 and
// overflows at block 4. Blocks 5 and 6 no longer reach it.
TEST(Hub, SlowSubscriberIsDroppedWhileOthersGetEverything) {
  Hub hub(HubOptions{10, 10, 3});
  std::atomic<int> slow_wakes{0};
  auto slow = hub.Subscribe("ltc", Filter{true, false, {}}, [&] { ++slow_wakes; });
  auto reader = hub.Subscribe("ltc", Filter{true, false, {}}, [] {});
  std::vector<std::string> read;
  for (uint64_t h = 1; h <= 6; ++h) {
    hub.SinkFor("ltc").BlockWritten(Block(h));
    // Flushing in each round lets the reader empty its queue before the next block; sending all
    // six at once could overflow it too.
    hub.Flush();
    for (auto& f : Drain(*reader)) read.push_back(f);
  }
  EXPECT_TRUE(slow->slow());
  EXPECT_FALSE(reader->slow());
  EXPECT_EQ(slow->queued(), 0u);  // its frames are let go
  EXPECT_EQ(slow_wakes, 2);       // its first frame, and the overflow
  EXPECT_EQ(read.size(), 6u);
  // One frame per block from height 1 on, so seq equals the height.
  EXPECT_EQ(read.back(), BlockFrame("ltc", "h6", 6, 6));
  EXPECT_EQ(hub.Figures().slow_closed, 1u);
}

// Covers both ways off the hub: Unsubscribe for one subscriber, Close for all that remain.
TEST(Hub, DetachedSubscriberIsNeverWokenAgain) {
  Hub hub;
  std::atomic<int> wakes{0};
  auto s = hub.Subscribe("ltc", Filter{true, false, {}}, [&] { ++wakes; });
  hub.Unsubscribe(s);
  hub.SinkFor("ltc").BlockWritten(Block(1));
  hub.Flush();
  EXPECT_EQ(wakes, 0);
  auto t = hub.Subscribe("ltc", Filter{true, false, {}}, [&] { ++wakes; });
  hub.Close();
  // Sinks still accept events after Close; the hub's thread takes them and finds no subscribers,
  // so Flush returns.
  hub.SinkFor("ltc").BlockWritten(Block(2));
  hub.Flush();
  EXPECT_EQ(wakes, 0);
  EXPECT_EQ(hub.Admit(), nullptr);
}

TEST(Hub, AdmitsUpToTheLimit) {
  Hub hub(HubOptions{2, 10, 10});
  auto a = hub.Admit();
  auto b = hub.Admit();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(hub.Admit(), nullptr);
  EXPECT_EQ(hub.Figures().connections, 2u);
  // Destroying an admission frees its place. The one taken next is a temporary and gives its place
  // back at the end of its statement.
  a.reset();
  EXPECT_NE(hub.Admit(), nullptr);
}

TEST(Subscriber, ChangeKeepsTheAddressLimit) {
  Subscriber s("ltc", Filter{false, false, {"a", "b"}}, 10, [] {});
  // Two held and two new make four, over the limit of three, so neither is added.
  EXPECT_FALSE(s.Change({"c", "d"}, {}, 3));
  EXPECT_EQ(s.address_count(), 2u);
  // Without "a" the set is "b", "c", "d": exactly three, which the limit allows.
  EXPECT_TRUE(s.Change({"c", "d"}, {"a"}, 3));  // removals count first
  EXPECT_EQ(s.address_count(), 3u);
  EXPECT_TRUE(s.Change({"c"}, {"zz"}, 3));  // repeats and unknown removals are no change
  EXPECT_EQ(s.address_count(), 3u);
}

}  // namespace
}  // namespace txg::push
