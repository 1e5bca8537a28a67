// The scripted webrtcbin viewer as a process of its own, so a test can kill or freeze it the way a
// viewer's machine dies: no close, no BYE, no word. JSON lines both ways.
//
// Standard output: {"offer": sdp} first, then {"candidate": text, "mline": n} as they are gathered,
// {"state": connection state} on each change, {"open": true} when the "control" channel opens and
// {"frames": n} once the first frame is decoded.
// Standard input: {"answer": sdp}, {"candidate": text, "mline": n}, {"send": text}. The program ends
// when its input closes.
#include <poll.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/webrtc_offerer.h"

namespace {

void emit(const nlohmann::json& line) {
    std::cout << line.dump() << std::endl;
}

}  // namespace

int main() {
    using nimbrolan::testing::WebrtcOfferer;
    WebrtcOfferer viewer;
    emit({{"offer", viewer.create_offer()}});
    WebrtcOfferer::Snapshot seen;
    std::string input;
    for (;;) {
        for (const auto& [mline, candidate] : viewer.take_local_candidates())
            emit({{"candidate", candidate}, {"mline", mline}});
        const auto now = viewer.snapshot();
        if (now.connection_state != seen.connection_state) emit({{"state", now.connection_state}});
        if (now.channel_open && !seen.channel_open) emit({{"open", true}});
        if (now.decoded_frames > 0 && seen.decoded_frames == 0) emit({{"frames", now.decoded_frames}});
        seen = now;

        pollfd fd{0, POLLIN, 0};
        if (::poll(&fd, 1, 20) <= 0) continue;
        char chunk[65536];
        const ssize_t got = ::read(0, chunk, sizeof chunk);
        if (got <= 0) return 0;
        input.append(chunk, static_cast<std::size_t>(got));
        for (std::size_t nl; (nl = input.find('\n')) != std::string::npos;) {
            const auto command = nlohmann::json::parse(input.substr(0, nl), nullptr, false);
            input.erase(0, nl + 1);
            if (command.is_discarded()) continue;
            if (command.contains("answer")) viewer.set_answer(command["answer"].get<std::string>());
            if (command.contains("candidate"))
                viewer.add_remote_candidate(command.value("mline", 0u),
                                            command["candidate"].get<std::string>());
            if (command.contains("send")) viewer.send_text(command["send"].get<std::string>());
        }
    }
}
