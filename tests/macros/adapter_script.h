// The adapter played on a FakePort: each command gets its scripted reply.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "support/fake_port.h"

namespace velkor::test {

// A reply may come in pieces: the first arrives with the command, each
// further piece once the program has read the one before it, so every piece
// surely takes a read of its own.
class AdapterScript {
public:
    explicit AdapterScript(FakePort& port) : state_(std::make_shared<State>()) {
        auto state = state_;
        port.on_write([state](const Bytes& data, FakePort& p) {
            std::vector<Bytes> pieces;
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                auto it = state->replies.find(data);
                if (it == state->replies.end()) return;
                pieces = it->second;
                state->pending.assign(pieces.begin() + (pieces.empty() ? 0 : 1), pieces.end());
            }
            if (!pieces.empty()) p.feed(pieces.front());
        });
        port.on_read([state](const Bytes&, FakePort& p) {
            Bytes next;
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                if (state->pending.empty()) return;
                next = state->pending.front();
                state->pending.pop_front();
            }
            p.feed(next);
        });
    }

    void reply(const Bytes& command, std::vector<Bytes> pieces) {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->replies[command] = std::move(pieces);
    }

private:
    struct State {
        std::mutex mutex;
        std::map<Bytes, std::vector<Bytes>> replies;
        std::deque<Bytes> pending;
    };
    std::shared_ptr<State> state_;
};

// What the program wrote after bringing the adapter to its prompt (the three
// single-byte writes of to_menu come first).
inline std::vector<Bytes> writes_after_menu(const FakePort& port) {
    auto w = port.writes();
    if (w.size() < 3 || w[0] != "\x1d" || w[1] != "\x1b" || w[2] != "\x15") {
        w.insert(w.begin(), "<no to_menu first>");
        return w;
    }
    w.erase(w.begin(), w.begin() + 3);
    return w;
}

}  // namespace velkor::test
