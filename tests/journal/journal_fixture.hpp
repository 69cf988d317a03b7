// Helpers shared by the journal tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tarvek-station/src/station/journal/journal_internal.hpp"
#include "tests/support/helpers.hpp"
#include "tests/support/roles.hpp"

namespace tarvek::station::test {

// Collects what the listener hears.
struct Heard {
  // Held by the listener and by kinds(). Code that reads events directly takes no lock, so it must
  // do so when no listener call can be running.
  std::mutex mu;
  std::vector<link::Event> events;

  // The returned function holds a pointer to this object, so a Heard must outlive the journal it
  // listens to. Declaring it before the journal does that, since locals are destroyed in reverse
  // order.
  EventListener listener() {
    return [this](const link::Event& e) {
      std::lock_guard lock(mu);
      events.push_back(e);
    };
  }
  std::vector<std::string> kinds() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.kind);
    return out;
  }
};

using link::Status;
using tarvek::test::command;
using tarvek::test::read_file;
using tarvek::test::split_lines;
using tarvek::test::TempDir;
using tarvek::test::write_file;

// The ledger's own answers, as the hub reads them.
inline const std::string OMITTED = "a read's result is not kept; ask again with a new id";
// Tests paste this text and OMITTED unescaped into expected JSON lines, so neither may contain a
// quote, a backslash or a control character.
inline const std::string INTERRUPTED = "the station restarted while this command ran; it is not run again";

inline link::Reply reply(std::string id, link::Status status, json::Json result = nullptr,
                         std::optional<std::string> error = std::nullopt) {
  link::Reply r;
  r.id = std::move(id);
  r.status = status;
  r.result = std::move(result);
  r.error = std::move(error);
  return r;
}

// Aborts the whole test program on failure: gtest's ASSERT macros need a void function, and there
// is no Journal to return.
inline Journal open_ok(const std::filesystem::path& folder, EventListener listener = {}) {
  auto j = open_journal(folder, std::move(listener));
  if (!j) {
    ADD_FAILURE() << "open_journal: " << error_chain_text(j.error());
    std::abort();
  }
  return std::move(*j);
}

inline std::vector<std::uint64_t> seqs(const std::vector<link::Event>& events) {
  std::vector<std::uint64_t> out;
  for (const auto& e : events) out.push_back(e.seq);
  return out;
}

}  // namespace tarvek::station::test
