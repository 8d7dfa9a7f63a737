// The registry orders handlers by key, keeps the first entry of a key, and stops at the first
// handler that takes the fault.

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/fault/fault_handler_registry.h"

namespace {

using Core::FaultHandlerRegistry;
using List = FaultHandlerRegistry::List;

// The handlers append their letter to the calls string and answer what the test asks.
std::string calls;
void* seen_address = nullptr;
bool b_takes = false;

u8 HandlerA(void*, void* address) {
    calls += 'a';
    seen_address = address;
    return 0;
}
u8 HandlerB(void*, void*) {
    calls += 'b';
    return b_takes ? 1 : 0;
}
u8 HandlerC(void*, void*) {
    calls += 'c';
    return 1;
}

TEST(FaultHandlerRegistry, AsksInKeyOrderUntilOneTakesTheFault) {
    FaultHandlerRegistry registry;
    EXPECT_FALSE(registry.Dispatch(nullptr, nullptr)); // empty
    EXPECT_TRUE(registry.Add(List::Fault, HandlerC, 30));
    EXPECT_TRUE(registry.Add(List::Fault, HandlerA, 10));
    EXPECT_TRUE(registry.Add(List::Fault, HandlerB, 20));
    EXPECT_EQ(registry.Count(List::Fault), 3u);

    calls.clear();
    b_takes = false;
    int marker = 0;
    EXPECT_TRUE(registry.Dispatch(nullptr, &marker));
    EXPECT_EQ(calls, "abc");
    EXPECT_EQ(seen_address, &marker);

    calls.clear();
    b_takes = true;
    EXPECT_TRUE(registry.Dispatch(nullptr, nullptr));
    EXPECT_EQ(calls, "ab");
}

TEST(FaultHandlerRegistry, KeyHeldAlreadyLeavesTheListUnchanged) {
    FaultHandlerRegistry registry;
    EXPECT_TRUE(registry.Add(List::Fault, HandlerA, 5));
    EXPECT_FALSE(registry.Add(List::Fault, HandlerC, 5));
    EXPECT_EQ(registry.Count(List::Fault), 1u);
    calls.clear();
    EXPECT_FALSE(registry.Dispatch(nullptr, nullptr)); // still A, which declines
    EXPECT_EQ(calls, "a");
}

TEST(FaultHandlerRegistry, SecondListIsNotAskedOnFaults) {
    FaultHandlerRegistry registry;
    EXPECT_TRUE(registry.Add(List::Secondary, HandlerC, 1));
    EXPECT_EQ(registry.Count(List::Secondary), 1u);
    EXPECT_EQ(registry.Count(List::Fault), 0u);
    calls.clear();
    EXPECT_FALSE(registry.Dispatch(nullptr, nullptr));
    EXPECT_EQ(calls, "");
}

u8 Decline(void*, void*) {
    return 0;
}

// Faults read the list while other threads add to it: each dispatch sees a whole list.
TEST(FaultHandlerRegistry, DispatchWhileAdding) {
    FaultHandlerRegistry registry;
    std::thread writer([&registry] {
        for (u32 key = 0; key < 500; ++key) {
            registry.Add(List::Fault, Decline, key);
        }
    });
    for (int i = 0; i < 500; ++i) {
        EXPECT_FALSE(registry.Dispatch(nullptr, nullptr));
    }
    writer.join();
    EXPECT_EQ(registry.Count(List::Fault), 500u);
}

TEST(FaultHandlerRegistry, ProcessRegistryIsCreatedOnce) {
    EXPECT_EQ(&Core::GetFaultHandlerRegistry(), &Core::GetFaultHandlerRegistry());
}

} // namespace
