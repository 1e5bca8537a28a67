// A scripted screen source for tests of the capture logic and of code that starts capture.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "agent/capture/capture_interface.h"

namespace nimbrolan::testing {

// What a FakeStream did, readable after the stream itself is gone.
struct FakeStreamRecord {
    // Filled by create_stream; the stream itself never changes it.
    capture::CaptureDisplay display;
    capture::StreamConfiguration configuration;
    capture::SampleHandler handler;
    bool running = false;
    // Counted before the scripted error is checked, so failed calls count too.
    int start_calls = 0;
    int stop_calls = 0;
    bool destroyed = false;
};

class FakeStream final : public capture::CaptureStream {
  public:
    // Each error that is set is returned on every call to that method; on error the recorded state
    // stays unchanged.
    struct Script {
        std::optional<Error> add_output_error;
        std::optional<Error> start_error;
        std::optional<Error> stop_error;
    };
    FakeStream(std::shared_ptr<FakeStreamRecord> record, Script script)
        : record_(std::move(record)), script_(std::move(script)) {}
    // The record is shared, so a test can still read it after the code under test destroys the
    // stream.
    ~FakeStream() override {
        record_->handler = nullptr;  // the registration goes with the stream
        record_->destroyed = true;
    }

    // The output type is ignored; only the latest handler is kept.
    Status add_output(capture::StreamOutputType, capture::SampleHandler handler) override {
        if (script_.add_output_error) return *script_.add_output_error;
        record_->handler = std::move(handler);
        return {};
    }
    Status start() override {
        ++record_->start_calls;
        if (script_.start_error) return *script_.start_error;
        record_->running = true;
        return {};
    }
    Status stop() override {
        ++record_->stop_calls;
        if (script_.stop_error) return *script_.stop_error;
        record_->running = false;
        return {};
    }
    bool running() const override { return record_->running; }

  private:
    std::shared_ptr<FakeStreamRecord> record_;
    Script script_;
};

class FakeCaptureInterface final : public capture::ScreenCaptureInterface {
  public:
    // Answers for successive display queries; the last one repeats.
    std::deque<Result<capture::ShareableContent>> answers;
    std::optional<Error> create_error;
    FakeStream::Script stream_script;

    // Counts every query, including those answered with an error.
    int queries = 0;
    std::shared_ptr<FakeStreamRecord> stream;  // the last stream created

    static capture::ShareableContent displays(std::vector<capture::CaptureDisplay> list) {
        return capture::ShareableContent{std::move(list)};
    }

    Result<capture::ShareableContent> shareable_content() override {
        ++queries;
        // With nothing scripted, every query fails.
        if (answers.empty()) return Error("no answer scripted");
        Result<capture::ShareableContent> answer = answers.front();
        if (answers.size() > 1) answers.pop_front();
        return answer;
    }

    Result<std::unique_ptr<capture::CaptureStream>> create_stream(
        const capture::CaptureDisplay& display, const capture::StreamConfiguration& configuration) override {
        // On failure, stream still points to the record of the previous stream.
        if (create_error) return *create_error;
        stream = std::make_shared<FakeStreamRecord>();
        stream->display = display;
        stream->configuration = configuration;
        // Each stream gets its own copy of stream_script, so changing it later only affects
        // streams created afterwards.
        return std::unique_ptr<capture::CaptureStream>(new FakeStream(stream, stream_script));
    }
};

// Records pauses instead of sleeping.
class FakeSleeper final : public capture::Sleeper {
  public:
    // Lets a test check the retry pauses without waiting for them.
    std::vector<std::chrono::nanoseconds> pauses;
    void sleep_for(std::chrono::nanoseconds duration) override { pauses.push_back(duration); }
};

}  // namespace nimbrolan::testing
