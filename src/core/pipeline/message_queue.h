#pragma once

#include "core/pipeline/state.h"

#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace tessivo::pipeline {

// What a dictation reports to the GUI thread.
enum class MsgKind { state, text, failure };

struct Message {
    MsgKind kind = MsgKind::state;
    State state = State::idle; // STATE only
    std::string text;          // STATE: sub-text; TEXT: the transcript; FAILURE: the message
    double seconds = 0.0;      // TEXT only: the recording's length

    static Message state_msg(State s, std::string sub = {}) { return {MsgKind::state, s, std::move(sub), 0.0}; }
    static Message text_msg(std::string t, double secs) { return {MsgKind::text, State::idle, std::move(t), secs}; }
    static Message error_msg(std::string m) { return {MsgKind::failure, State::failure, std::move(m), 0.0}; }
    bool operator==(const Message&) const = default;
};

// Unbounded first-in-first-out queue; any thread posts, the GUI thread takes
// without waiting. Messages keep the order in which they were posted.
class MessageQueue {
public:
    void post(Message m);
    std::optional<Message> try_pop();

private:
    std::mutex _mutex;
    std::deque<Message> _items;
};

} // namespace tessivo::pipeline
