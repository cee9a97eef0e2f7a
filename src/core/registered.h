#pragma once

#include "plugin/plugin.h"
#include "plugin/pluginregistry.h"

#include <compare>
#include <optional>

// Of the plug-in's entries in PS.json, the one that decides what is offered and what is
// refused: the first whose version cannot be compared with the release's, else the newest.
// PS.json written by others may hold the plug-in more than once.
struct Registered {
    Plugin entry;
    std::partial_ordering order; // the entry's version against the release's
};
std::optional<Registered> registeredAgainst(const PluginRegistry& registry, const Plugin& release);

// The release as it takes the place of `old`: what the release brings (name, path, version,
// minimum host version, type) replaces the old entry's, the user's status and the members the
// host wrote stay.
Plugin replacing(const Plugin& release, const Plugin& old);
