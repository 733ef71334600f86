#pragma once

// Every <regex> of the tree comes through here: GCC 12, optimising with sanitizers, warns falsely
// that std::regex's automaton moves an uninitialised std::function (-Wmaybe-uninitialized).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#else
#include <regex>
#endif
