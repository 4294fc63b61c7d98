#pragma once

#include <array>
#include <string_view>

namespace tessivo::pipeline {

// The sentences demo mode "recognises", in order.
inline constexpr std::array<std::string_view, 20> DEMO_SCRIPTS = {
    "Schedule a meeting with the team for Thursday at 3 PM.",
    "Send an email to John about the Q3 report.",
    "Open a new browser tab and search for the latest news.",
    "Add milk, eggs, and bread to my shopping list.",
    "Set a reminder for my dentist appointment on Friday.",
    "Write a summary of today's standup and share it with the team.",
    "Create a new Python file called data_processor dot py.",
    "Pull the latest changes from the main branch.",
    "Draft a reply to the client asking for more details.",
    "Search for the best restaurants near downtown.",
    "Take a note: review the API documentation before the demo.",
    "Open the project settings and update the API key.",
    "Generate a random password and copy it to the clipboard.",
    "Summarize the last three paragraphs of this document.",
    "Add a TODO comment above this function.",
    "Run the test suite and report any failures.",
    "Look up the keyboard shortcut for renaming a variable.",
    "Translate the following sentence to French.",
    "Create a bulleted list of action items from the meeting.",
    "Open a terminal and activate the virtual environment.",
};

} // namespace tessivo::pipeline
