#pragma once

#include <string>

// Addresses of the network peers, fixed when the program is built (see the
// TESSIVO_*_URL / *_HOST cache variables). Base addresses carry the scheme and
// host, without a trailing slash.
namespace tessivo::peers {

// The Groq service (cleanup and translation).
const std::string& groq_base_url();
// Host name of the Groq developer console, shown where the key is entered.
const std::string& groq_console_host();
// The base addresses (before "/chat/completions") of the other built-in
// cleanup providers.
const std::string& openai_base_url();
const std::string& openrouter_base_url();
// The download server that answers the update check.
const std::string& update_base_url();
// The package index the GPU runtime comes from.
const std::string& package_index_url();
// Host name of the product web site and its home page ("https://" + host).
const std::string& website_host();
std::string website_url();
// Default ingest address of the local terminal service.
const std::string& terminal_url();

} // namespace tessivo::peers
