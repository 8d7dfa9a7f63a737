// The player's state machine without a movie: the transition table and the results of pause and
// resume in states that have no source.

#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "core/libraries/avplayer/avplayer_state.h"
#include "fake_game.h"
#include "log_capture.h"

namespace AvPlayerTest {
namespace {

using S = PlayerStateId;

TEST(AvPlayerStateMachine, TransitionTable) {
    // The changes the console refuses, as pairs {from, to}; every other change is accepted.
    const std::set<std::pair<S, S>> refused{
        {S::Stop, S::Play},           {S::EndOfFile, S::Play},      {S::Error, S::Play},
        {S::Stop, S::Pause},          {S::EndOfFile, S::Pause},     {S::Starting, S::Pause},
        {S::Error, S::Pause},         {S::Stop, S::Jump},           {S::EndOfFile, S::Jump},
        {S::TrickMode, S::Jump},      {S::Starting, S::Jump},       {S::Error, S::Jump},
        {S::Stop, S::TrickMode},      {S::EndOfFile, S::TrickMode}, {S::Jump, S::TrickMode},
        {S::Starting, S::TrickMode},  {S::Error, S::TrickMode},     {S::Stop, S::Buffering},
        {S::EndOfFile, S::Buffering}, {S::Pause, S::Buffering},     {S::Starting, S::Buffering},
        {S::Error, S::Buffering},
    };
    FakeGame game;
    AvPlayerState state{game.Init()};
    EXPECT_EQ(state.CurrentState(), S::Initial);
    EXPECT_EQ(state.PreviousState(), S::Unknown);
    for (u32 from = 0; from <= 14; ++from) {
        for (u32 to = 0; to <= 14; ++to) {
            // Nothing is refused from Initial, and Initial is never refused.
            ASSERT_TRUE(state.SetState(S::Initial));
            ASSERT_TRUE(state.SetState(static_cast<S>(from)));
            const bool accepted = state.SetState(static_cast<S>(to));
            const bool expected =
                from == to || !refused.contains({static_cast<S>(from), static_cast<S>(to)});
            EXPECT_EQ(accepted, expected)
                << StateName(static_cast<S>(from)) << " -> " << StateName(static_cast<S>(to));
            // A refused change leaves both fields as they were.
            EXPECT_EQ(state.CurrentState(), static_cast<S>(accepted ? to : from));
            EXPECT_EQ(state.PreviousState(), accepted ? static_cast<S>(from) : S::Initial);
        }
    }
    ASSERT_TRUE(state.SetState(S::EndOfFile));
    LogCapture log;
    EXPECT_FALSE(state.SetState(S::Play));
    EXPECT_NE(log.Text().find("Invalid state transition: EndOfFile -> Play"), std::string::npos);
}

TEST(AvPlayerStateMachine, PauseAndResumeWithoutPlayback) {
    FakeGame game;
    AvPlayerState state{game.Init()};
    ASSERT_TRUE(state.SetState(S::EndOfFile));
    EXPECT_EQ(state.Pause(), 0); // nothing changes at the end of the movie
    EXPECT_EQ(state.CurrentState(), S::EndOfFile);
    ASSERT_TRUE(state.SetState(S::Ready));
    {
        LogCapture log;
        EXPECT_EQ(state.Pause(), kOperationFailed);
        EXPECT_NE(log.Text().find("Could not pause playback."), std::string::npos);
    }
    {
        LogCapture log;
        EXPECT_EQ(state.Resume(), kOperationFailed);
        EXPECT_NE(log.Text().find("Could not resume playback."), std::string::npos);
    }
    EXPECT_FALSE(state.Stop());
    EXPECT_EQ(state.CurrentState(), S::Ready);
    EXPECT_FALSE(state.DeliverEvents());
    EXPECT_TRUE(game.Events().empty());
}

} // namespace
} // namespace AvPlayerTest
