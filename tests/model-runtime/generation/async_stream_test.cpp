/*
 * Tests the stream that links a producer's handle to a reader: values wait in a buffer until read,
 * the end or failure comes after them, and either side can end the stream. The tests read by
 * blocking and by coroutine, and watch the callback that tells the producer how the stream ended.
 */
#include "model-runtime/generation/async_stream.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/async/task.h"

namespace brevon::generation {
namespace {

TEST(AsyncStream, BuffersValuesThenEndsOrFails) {
    auto [stream, out] = AsyncStream<int>::make();
    std::vector<StreamTermination> terminations;
    out.setOnTermination([&](StreamTermination how) { terminations.push_back(how); });
    EXPECT_EQ(out.yield(1), YieldResult::enqueued);
    EXPECT_EQ(out.yield(2), YieldResult::enqueued);
    out.finish(std::make_exception_ptr(std::runtime_error("producer failed")));
    EXPECT_EQ(out.yield(3), YieldResult::terminated);
    // Values yielded before the failure are still delivered; the exception is then thrown once,
    // and the next read finds a plain end.
    EXPECT_EQ(stream.next(), 1);
    EXPECT_EQ(stream.next(), 2);
    EXPECT_THROW(stream.next(), std::runtime_error);
    EXPECT_EQ(stream.next(), std::nullopt);
    EXPECT_EQ(terminations, (std::vector<StreamTermination>{StreamTermination::finished}));
}

TEST(AsyncStream, CancellingOrDroppingTerminatesForTheProducer) {
    std::vector<StreamTermination> terminations;
    std::optional<AsyncStream<int>::Continuation> kept;
    {
        auto [stream, out] = AsyncStream<int>::make();
        out.setOnTermination([&](StreamTermination how) { terminations.push_back(how); });
        // This copy outlives the block, so the producer's side can still be asked after the stream
        // is gone.
        kept = out;
        out.yield(1);
    }  // dropped unread
    EXPECT_TRUE(kept->isTerminated());
    EXPECT_EQ(kept->yield(2), YieldResult::terminated);
    EXPECT_EQ(terminations, (std::vector<StreamTermination>{StreamTermination::cancelled}));

    auto [stream, out] = AsyncStream<int>::make();
    std::thread reader([&] { EXPECT_EQ(stream.next(), std::nullopt); });
    // The pause gives the reader time to block inside next() before the stream is cancelled.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stream.cancel();  // wakes the blocked reader
    reader.join();
}

// Holds the stream by reference, so the stream must outlive the task.
async::Task<std::vector<std::string>> readAll(AsyncStream<std::string>& stream) {
    std::vector<std::string> values;
    while (auto value = co_await stream.nextAsync()) values.push_back(*value);
    co_return values;
}

TEST(AsyncStream, CoroutineReaderSuspendsUntilValuesArrive) {
    auto [stream, out] = AsyncStream<std::string>::make();
    std::thread producer([out = out] {
        for (int i = 0; i < 50; ++i) {
            out.yield(std::to_string(i));
            // Pausing after values 0, 10, 20, 30 and 40 lets the reader empty the buffer and
            // suspend, so resuming gets tested too.
            if (i % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        out.finish();
    });
    auto values = async::syncWait(readAll(stream));
    producer.join();
    ASSERT_EQ(values.size(), 50u);
    EXPECT_EQ(values.front(), "0");
    EXPECT_EQ(values.back(), "49");
}

}  // namespace
}  // namespace brevon::generation
