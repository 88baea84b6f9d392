// The bounds the API keeps for the process as a whole: connections open at once (over real
// connections, and the place each takes), and the bytes of HTTP/2 answers held for clients.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "api/answer_budget.h"
#include "api/connection_budget.h"
#include "support/api_fixture.h"
#include "support/mesh_client.h"
#include "support/wait.h"

namespace vrx::api {
namespace {

using namespace std::chrono_literals;

TEST(ConnectionBudgetTest, PlacesUpToTheBoundAndEachComesBackWhenItGoes) {
  ConnectionBudget budget(2, 0);
  auto first = budget.TryTake();
  auto second = budget.TryTake();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(budget.Open(), 2U);
  EXPECT_FALSE(budget.TryTake());
  EXPECT_FALSE(budget.TryTake());
  EXPECT_EQ(budget.Refused(), 2U);
  EXPECT_EQ(budget.Open(), 2U);  // a refusal takes nothing
  {
    const ConnectionBudget::Place moved = std::move(*first);  // still one place, given back once
    first.reset();
    EXPECT_EQ(budget.Open(), 2U);
  }
  EXPECT_EQ(budget.Open(), 1U);
  EXPECT_TRUE(budget.TryTake());  // taken and at once given back
  EXPECT_EQ(budget.Open(), 1U);
  EXPECT_EQ(budget.Refused(), 2U);
}

TEST(ConnectionBudgetTest, NoPlaceAtAllWithABoundOfZero) {
  ConnectionBudget budget(0, 0);
  EXPECT_FALSE(budget.TryTake());
  EXPECT_EQ(budget.Refused(), 1U);
}

// When the memory of closed connections is handed back: only once a wave has closed, not for
// connections that come and go a few at a time.
struct WaveCase {
  const char* name;
  std::size_t opened;  // at once
  std::size_t closed;  // of them, afterwards
  std::size_t trims;
  friend void PrintTo(const WaveCase& c, std::ostream* os) { *os << c.name; }
};

class WaveTest : public ::testing::TestWithParam<WaveCase> {};

TEST_P(WaveTest, TheFreeMemoryGoesBackOnceAWaveHasClosed) {
  constexpr std::size_t kWave = 8;
  ConnectionBudget budget(100, kWave);
  std::vector<ConnectionBudget::Place> places;
  for (std::size_t i = 0; i < GetParam().opened; ++i) places.push_back(*budget.TryTake());
  for (std::size_t i = 0; i < GetParam().closed; ++i) places.pop_back();
  EXPECT_EQ(budget.Trims(), GetParam().trims);
  EXPECT_EQ(budget.Open(), GetParam().opened - GetParam().closed);
}

INSTANTIATE_TEST_SUITE_P(Cases, WaveTest,
                         ::testing::Values(WaveCase{"fewer_than_a_wave_open", 7, 7, 0},
                                           WaveCase{"a_wave_not_yet_closed", 20, 7, 0},
                                           WaveCase{"a_wave_closed_half_still_open", 16, 8, 1},
                                           WaveCase{"a_wave_closed_most_still_open", 40, 8, 0},
                                           WaveCase{"a_wave_closed_whole", 8, 8, 1},
                                           // Each halving past a wave hands back again.
                                           WaveCase{"a_large_wave_closed_in_halves", 40, 40, 3}));

TEST(ConnectionBudgetTest, ChurnBelowAWaveNeverHandsBack) {
  ConnectionBudget budget(100, 8);
  for (int i = 0; i < 1000; ++i) {
    std::vector<ConnectionBudget::Place> places;
    for (int j = 0; j < 4; ++j) places.push_back(*budget.TryTake());
  }
  EXPECT_EQ(budget.Trims(), 0U);
  // The peak counts from the last hand-back: a wave after the churn still gives its memory back.
  std::vector<ConnectionBudget::Place> places;
  for (int j = 0; j < 8; ++j) places.push_back(*budget.TryTake());
  places.clear();
  EXPECT_EQ(budget.Trims(), 1U);
}

// Whether a connection may make another answer, by what it and all together hold.
struct HoldCase {
  const char* name;
  std::size_t mine;    // held by the connection asked
  std::size_t others;  // held by another connection of the same budget
  bool mayHoldMore;
  friend void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }
};

class HoldTest : public ::testing::TestWithParam<HoldCase> {};

constexpr std::size_t kOwn = 1000;
constexpr std::size_t kShared = 3000;

TEST_P(HoldTest, UnderBothBoundsOrHoldingNothing) {
  AnswerBudget budget;
  HeldAnswers mine(budget);
  HeldAnswers others(budget);
  mine.Hold(GetParam().mine);
  others.Hold(GetParam().others);
  EXPECT_EQ(budget.Held(), GetParam().mine + GetParam().others);
  EXPECT_EQ(mine.MayHoldMore(kOwn, kShared), GetParam().mayHoldMore);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HoldTest,
    ::testing::Values(HoldCase{"nothing_held", 0, 0, true}, HoldCase{"under_both", 999, 2000, true},
                      HoldCase{"at_its_own_bound", 1000, 0, false},
                      HoldCase{"past_its_own_bound", 5000, 0, false},
                      HoldCase{"the_shared_bound_reached_by_all", 1, 2999, false},
                      HoldCase{"the_shared_bound_just_short", 1, 2998, true},
                      // Holding nothing, it is never held up by the others' clients alone.
                      HoldCase{"nothing_held_the_others_past_the_shared_bound", 0, 9000, true}));

TEST(HeldAnswersTest, WhatIsTakenOrDroppedAndWhatIsLeftAtTheEndIsGivenBack) {
  AnswerBudget budget;
  HeldAnswers kept(budget);
  kept.Hold(100);
  {
    HeldAnswers gone(budget);
    gone.Hold(500);
    gone.Release(200);  // taken by the client
    EXPECT_EQ(gone.Bytes(), 300U);
    EXPECT_EQ(budget.Held(), 400U);
  }  // the connection ended with 300 bytes still held
  EXPECT_EQ(budget.Held(), 100U);
  kept.Release(100);
  EXPECT_EQ(budget.Held(), 0U);
  EXPECT_EQ(kept.Bytes(), 0U);
}

// Over real connections: kept-alive TLS ones and one that never says hello each take a place;
// past the bound a connection is closed at once and counted, and once one closes, a new
// connection is served again.
TEST(ConnectionBoundTest, PastTheBoundConnectionsAreRefusedUntilOthersClose) {
  auto options = test::ShortAPIOptions();
  options.ReadTimeout = 30s;  // no time-out ends a held connection during the test
  options.IdleTimeout = 30s;
  options.MaxConnections = 3;
  test::APIFixture fx(options);
  fx.Start();
  const auto& metrics = fx.API().GetMetrics();

  std::vector<std::unique_ptr<test::TlsClient>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(fx.Connect());
    const auto reply = held.back()->Request("GET", "/health");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
  }
  test::MeshClient silent(fx.Port());  // plain TCP, no hello
  ASSERT_TRUE(test::WaitFor([&] { return fx.API().Connections().Open == 3; }));

  test::TlsClient refusedTLS(fx.Port());
  EXPECT_TRUE(refusedTLS.Handshake().has_value());
  test::MeshClient refusedSilent(fx.Port());
  EXPECT_TRUE(refusedSilent.WaitClosed(5s));
  EXPECT_TRUE(test::WaitFor([&] { return metrics.ConnectionsRefused.Value() == 2; }));
  EXPECT_EQ(fx.API().Connections().Open, 3U);
  // The held ones are served on.
  const auto still = held.front()->Request("GET", "/health");
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ(still->status, 200);

  held.pop_back();
  ASSERT_TRUE(test::WaitFor([&] { return fx.API().Connections().Open == 2; }));
  auto again = fx.Connect();
  const auto reply = again->Request("GET", "/health");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(metrics.ConnectionsRefused.Value(), 2U);
}

}  // namespace
}  // namespace vrx::api
