// The job record, jobs.json and the queue's rules.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "common/clock.hpp"
#include "platform/fs_internal.hpp"
#include "src/node/job_loop_internal.hpp"

#include "tests/node/node_fixture.hpp"

namespace tarvek::node::test {
namespace {

using tarvek::test::read_file;
using tarvek::test::write_file;

// Loading fills each absent member with null or an unset optional, and saving writes in the
// record's own order. The input puts its members in another order than the saved form, so the
// exact text compared below fails if a save follows the input's order or drops what is unset.
TEST(JobRecord, AbsentMembersReadAsNullAndAreWrittenBackInDeclaredOrder) {
  NodeFixture n;
  write_file(n.jobs_path(), R"([{"state":"done","id":"a","kind":"compose","site":"s","project":"p","queued":5,
                                 "extra":{"x":1}}])");
  JobList jobs = load_jobs(n.data());
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_FALSE(jobs[0].ended);
  EXPECT_TRUE(jobs[0].result.is_null());
  EXPECT_FALSE(jobs[0].error);
  EXPECT_FALSE(jobs[0].preset);
  ASSERT_TRUE(save_jobs(n.jobs_path(), jobs));
  // The unknown key is gone, every absent member is written as null, the integer time as a float.
  EXPECT_EQ(read_file(n.jobs_path()),
            "[\n  {\n    \"id\": \"a\",\n    \"kind\": \"compose\",\n    \"site\": \"s\",\n    \"project\": \"p\",\n"
            "    \"state\": \"done\",\n    \"queued\": 5.0,\n    \"ended\": null,\n    \"result\": null,\n"
            "    \"error\": null,\n    \"recipe\": null,\n    \"preset\": null,\n    \"plan\": null\n  }\n]");
  // The empty list has a form of its own: two brackets with no line break between them or after
  // them.
  ASSERT_TRUE(save_jobs(n.jobs_path(), {}));
  EXPECT_EQ(read_file(n.jobs_path()), "[]");
}

TEST(JobRecord, StatesReadAsTheirTextsAndAnyOtherTextIsKept) {
  struct Case {
    std::string_view text;
    JobState::Known known;
  };
  const Case cases[] = {
      {"queued", JobState::Queued}, {"running", JobState::Running},     {"done", JobState::Done},
      {"failed", JobState::Failed}, {"cancelled", JobState::Cancelled}, {"paused", JobState::Other},
      {"Queued", JobState::Other},  {"done ", JobState::Other},         {"", JobState::Other},
  };
  for (const auto& c : cases) {
    const JobState s = JobState::from_text(c.text);
    EXPECT_EQ(s.known(), c.known) << c.text;
    EXPECT_EQ(s.text(), c.text);
  }
  EXPECT_EQ(JobState::from_text("paused"), JobState::from_text("paused"));
  EXPECT_NE(JobState::from_text("paused"), JobState::from_text("held"));
  // A state that is not a text is a damaged record, as any other member of the wrong type.
  EXPECT_FALSE(parse_json_document<JobList>(
      R"([{"id":"a","kind":"k","site":"s","project":"p","state":3,"queued":1}])"));
}

// A hand-edited state is shown and written back as it was; the loop never takes the job for one
// it may run or one it runs, and "stack.cancel" still ends it.
TEST(JobRecord, AJobInAnUnknownStateIsKeptAndNeverRun) {
  NodeFixture n;
  const std::string text =
      "[\n  {\n    \"id\": \"x\",\n    \"kind\": \"lights\",\n    \"site\": \"s\",\n    \"project\": \"p\",\n"
      "    \"state\": \"paused\",\n    \"queued\": 5.0,\n    \"ended\": null,\n    \"result\": null,\n"
      "    \"error\": null,\n    \"recipe\": null,\n    \"preset\": null,\n    \"plan\": null\n  }\n]";
  write_file(n.jobs_path(), text);
  const JobList jobs = load_jobs(n.data());
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].to_generic()["state"], "paused");
  EXPECT_EQ(active_job_entries(jobs)[0]["state"], "paused");
  EXPECT_EQ(job_list_text(jobs), text);

  start_job_loop(*n.runner);
  auto marked = mark_job_running(*n.runner, "x");
  ASSERT_TRUE(marked);
  EXPECT_FALSE(*marked);
  EXPECT_EQ(read_file(n.jobs_path()), text);

  auto r = cancel_queued_job(*n.runner, "x");
  ASSERT_TRUE(r) << op_error_text(r.error());
  EXPECT_EQ(*r, J(R"({"job":"x","cancelled":"queued"})"));
  EXPECT_EQ(n.states(), (std::vector<std::string>{"x:cancelled"}));
}

// job_list_text must give the same bytes as job_list_text_via_records for the same list, and its
// text must survive a read and a second write. A change to how one of the two prints values has to
// be made in the other as well.
TEST(JobRecord, TheListTextIsThePrettyRecordForm) {
  // The id holds a quote, a non-ASCII letter and a line break, so string escaping is compared too.
  Job a = job("a\"\u00e9\n", "done");
  // Empty arrays and objects, arrays directly inside arrays, a null and a negative fraction are
  // the shapes where indentation and number text could drift apart.
  a.result = J(R"({"held":[{"night":1,"x":[]},{}],"stack":{"stacks":[[1,[2,{"y":null}]]]},"n":-0.5})");
  a.error = "boom";
  Job b = job("b", "queued", "p2", "compose");
  b.recipe = J(R"({"steps":["a","b"],"empty":{}})");
  b.preset = "fast";
  b.plan = json::Json::array();
  // A whole number this large may need another notation than 5.0 does, and both writers have to
  // choose the same one.
  b.queued = 1e21;
  // Zero, one, two and three records exercise the brackets and separators. The repeated b shows
  // that neither writing nor reading asks for unique ids.
  const std::vector<JobList> lists = {{}, {a}, {a, b}, {b, b, a}};
  for (const auto& l : lists) {
    EXPECT_EQ(job_list_text(l), job_list_text_via_records(l));
    auto back = json::from_text<JobList>(job_list_text(l));
    ASSERT_TRUE(back);
    EXPECT_EQ(job_list_text(*back), job_list_text(l));
  }
}

// Reading is all or nothing. The last text holds one good record followed by 7 and still gives no
// jobs, so a caller does not see part of a damaged list.
TEST(JobRecord, AFileThatDoesNotReadIsAnEmptyList) {
  // Several of the texts are this record with damage around it. It is read alone at the end, which
  // proves that the damage and not the record itself makes them fail.
  const std::string good = R"({"id":"a","kind":"k","site":"s","project":"p","state":"queued","queued":1})";
  const std::vector<std::string> files = {
      "",
      "{}",
      "[" + good + ",",
      "[" + good + "] x",
      R"([{"id":"a","kind":"k","site":"s","project":"p","state":"queued"}])",              // no "queued"
      R"([{"id":"a","id":"b","kind":"k","site":"s","project":"p","state":"queued","queued":1}])",  // repeated key
      R"([{"id":7,"kind":"k","site":"s","project":"p","state":"queued","queued":1}])",
      R"([{"id":"a","kind":"k","site":"s","project":"p","state":"queued","queued":"1"}])",
      R"([{"id":"a","kind":"k","site":"s","project":"p","state":"queued","queued":1,"error":3}])",
      "[" + good + ",7]",
  };
  for (const auto& f : files) {
    NodeFixture n;
    write_file(n.jobs_path(), f);
    EXPECT_TRUE(load_jobs(n.data()).empty()) << f;
    EXPECT_TRUE(std::filesystem::exists(n.jobs_path())) << "a reader leaves the file alone: " << f;
  }
  NodeFixture n;
  // A missing file and a broken one give the same answer, so a caller of load_jobs cannot tell
  // them apart by the result.
  EXPECT_TRUE(load_jobs(n.data()).empty());  // missing
  write_file(n.jobs_path(), "[" + good + "]");
  EXPECT_EQ(load_jobs(n.data()).size(), 1u);
}

TEST(JobRecord, NewJobAndItsGenericForm) {
  const double before = tarvek::unix_seconds_now();
  Job j = new_job("id-1", "masters", "site-a", "m42");
  EXPECT_EQ(j.state, JobState::Queued);
  EXPECT_GE(j.queued, before);
  EXPECT_LE(j.queued, tarvek::unix_seconds_now());
  EXPECT_GT(j.queued, 1.7e9);
  j.preset = "fast";
  const json::Json g = j.to_generic();
  EXPECT_EQ(g.size(), 12u);
  EXPECT_EQ(g["preset"], "fast");
  EXPECT_TRUE(g["ended"].is_null());
  EXPECT_TRUE(g["plan"].is_null());
}

// Only ended jobs count towards the limit of 100. With 150 of them e0 to e49 go and e50 follows
// the first active job; the active jobs at both ends keep their places.
TEST(JobQueue, PruneKeepsTheLast100EndedAndNeverAnActiveJob) {
  struct Case {
    int ended;
    std::size_t removed;
  };
  for (const Case c : {Case{100, 0}, Case{101, 1}, Case{150, 50}}) {
    JobList jobs;
    jobs.push_back(job("active-first", "queued"));
    // Done and cancelled jobs alternate, since both count as ended.
    for (int i = 0; i < c.ended; ++i) jobs.push_back(job("e" + std::to_string(i), i % 2 ? "done" : "cancelled"));
    jobs.push_back(job("active-last", "running"));
    prune_to_limit(jobs);
    ASSERT_EQ(jobs.size(), static_cast<std::size_t>(c.ended) + 2 - c.removed) << c.ended;
    EXPECT_EQ(jobs.front().id, "active-first");
    EXPECT_EQ(jobs[1].id, "e" + std::to_string(c.removed)) << "the first ended ones go";
    EXPECT_EQ(jobs.back().id, "active-last");
  }
  JobList empty;
  // With nothing to prune, a nonzero count must not make the function reach past the end of the
  // list.
  prune_ended_jobs(empty, 5);
  EXPECT_TRUE(empty.empty());
}

// An accepted job is saved, announced as stack_queued and answered with one and the same detail
// object.
TEST(JobQueue, EnqueueOnAFreshNodeCreatesTheFileAndRecordsTheEvent) {
  NodeFixture n;
  // Whatever the fixture left at this path is removed, so the file found later was made by the
  // enqueue. A path that does not exist is no error for remove_all.
  std::filesystem::remove_all(n.data() / "node" / "jobs.json");
  auto r = enqueue_job(*n.runner, job("j1"), J(R"({"frames": 12, "bytes": 3400, "plan": null, "kind": "x"})"));
  ASSERT_TRUE(r) << op_error_text(r.error());
  // The caller's extra members are set over the job's own.
  EXPECT_EQ(*r, J(R"({"job":"j1","kind":"x","site":"site-a","project":"m31","frames":12,"bytes":3400,"plan":null})"));
  EXPECT_EQ(n.states(), (std::vector<std::string>{"j1:queued"}));
  auto events = n.heard->of_kind("stack_queued");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].id, "j1");
  EXPECT_EQ(events[0].detail, *r);
  // A non-object extra adds nothing.
  auto r2 = enqueue_job(*n.runner, job("j2", "queued", "m33"), json::Json::array({1}));
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->size(), 4u);
}

// A queued or running job blocks another of the same kind and project, while a done or cancelled
// one does not. Projects are compared exactly: a capital letter or a trailing blank makes a
// different project.
TEST(JobQueue, OneActiveJobPerKindSiteAndProject) {
  struct Case {
    std::string existing_state, existing_kind, existing_project;
    std::string kind, project;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"queued", "lights", "m31", "lights", "m31", false},
      {"running", "lights", "m31", "lights", "m31", false},
      {"done", "lights", "m31", "lights", "m31", true},
      {"cancelled", "lights", "m31", "lights", "m31", true},
      {"queued", "lights", "m31", "masters", "m31", true},
      {"queued", "lights", "m31", "lights", "M31", true},
      {"queued", "lights", "m31", "lights", "m31 ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.existing_state + " " + c.existing_kind + " " + c.kind + " '" + c.project + "'");
    NodeFixture n;
    n.write_jobs({job("old", c.existing_state, c.existing_project, c.existing_kind)});
    auto r = enqueue_job(*n.runner, job("new", "queued", c.project, c.kind), json::Json::object());
    EXPECT_EQ(r.has_value(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(n.read_jobs().size(), 2u);
    } else {
      // The refusal names the project, not the job that is in the way. Each refused case uses m31,
      // so the text can be fixed here.
      EXPECT_EQ(outcome(r.error()), "refused: " + std::string("m31 is already queued"));
      EXPECT_EQ(n.read_jobs().size(), 1u);
      EXPECT_TRUE(n.heard->of_kind("stack_queued").empty());
    }
  }
}

// Enqueuing prunes as part of the same save. With 100 ended jobs nothing goes: 100 + active + new
// is 102. With 101 the oldest, e0, is dropped and the total is 102 again.
TEST(JobQueue, EnqueuePrunesAtTheLimit) {
  for (int ended : {100, 101}) {
    NodeFixture n;
    JobList jobs;
    for (int i = 0; i < ended; ++i) jobs.push_back(job("e" + std::to_string(i), "done", "p" + std::to_string(i)));
    jobs.push_back(job("active", "queued", "other"));
    n.write_jobs(jobs);
    ASSERT_TRUE(enqueue_job(*n.runner, job("new", "queued", "new"), nullptr));
    const JobList after = n.read_jobs();
    ASSERT_EQ(after.size(), 102u) << ended;
    EXPECT_EQ(after.front().id, ended == 100 ? "e0" : "e1");
    EXPECT_EQ(after.back().id, "new");
  }
}

// The loader takes this file for an empty list, so saving the new job over it would destroy the
// old text. The enqueue therefore moves it aside first, which load_jobs by itself does not do.
TEST(JobQueue, AnUnreadableFileIsKeptAsBadBeforeTheNextSave) {
  NodeFixture n;
  write_file(n.jobs_path(), R"([{"id":"lost","kind":"lights"}])");
  // The capture ends before the first ASSERT, because a failed ASSERT leaves the test at once and
  // would leave stderr captured.
  testing::internal::CaptureStderr();
  auto r = enqueue_job(*n.runner, job("j1"), nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r);
  EXPECT_EQ(read_file(n.data() / "node" / "jobs.json.bad"), R"([{"id":"lost","kind":"lights"}])");
  EXPECT_EQ(n.states(), (std::vector<std::string>{"j1:queued"}));
  // Column 30 is the closing brace, counted from 1: the record can be called incomplete only
  // there. Of the absent members the first in declared order, site, is named.
  EXPECT_EQ(err, "agent: jobs.json unreadable, kept as jobs.json.bad: parse " + n.jobs_path().string() +
                     ": missing field `site` at line 1 column 30\n");
  // A readable file is never renamed.
  ASSERT_TRUE(enqueue_job(*n.runner, job("j2", "queued", "m33"), nullptr));
  EXPECT_EQ(read_file(n.data() / "node" / "jobs.json.bad"), R"([{"id":"lost","kind":"lights"}])");
}

TEST(JobQueue, EachDamagedFileIsKeptUnderANameOfItsOwnAndAFailedReadMovesNothing) {
  NodeFixture n;
  const auto kept = [&](const std::string& name) { return read_file(n.data() / "node" / name); };
  write_file(n.jobs_path(), "first damage");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(enqueue_job(*n.runner, job("j1"), nullptr));
  write_file(n.jobs_path(), "second damage");
  ASSERT_TRUE(enqueue_job(*n.runner, job("j2"), nullptr));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(kept("jobs.json.bad"), "first damage");
  EXPECT_EQ(kept("jobs.json.bad.2"), "second damage");
  EXPECT_NE(err.find("kept as jobs.json.bad.2: parse "), std::string::npos) << err;
  EXPECT_EQ(n.states(), (std::vector<std::string>{"j2:queued"}));

  // A jobs.json that cannot be read (here a folder) is no damaged file: the change fails and
  // nothing is moved.
  std::filesystem::remove(n.jobs_path());
  std::filesystem::create_directories(n.jobs_path() / "inside");
  auto r = enqueue_job(*n.runner, job("j3"), nullptr);
  ASSERT_FALSE(r);
  EXPECT_FALSE(is_refusal(r.error()));
  EXPECT_TRUE(std::filesystem::is_directory(n.jobs_path() / "inside"));
  EXPECT_FALSE(std::filesystem::exists(n.data() / "node" / "jobs.json.bad.3"));
}

TEST(JobQueue, ReadersSeeTheFileAsItIsNowEvenWhenItsSizeStaysTheSame) {
  NodeFixture n;
  n.write_jobs({job("a", "queued")});
  const auto first = load_jobs_shared(n.data());
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ(load_jobs_shared(n.data()), first) << "the same bytes are not parsed again";
  // Same length, other state: written in place, so the file keeps its identity as well.
  std::string text = read_file(n.jobs_path());
  text.replace(text.find("\"queued\""), 8, "\"failed\"");
  {
    std::ofstream f(n.jobs_path(), std::ios::binary | std::ios::in | std::ios::out);
    f << text;
  }
  EXPECT_EQ(load_jobs(n.data())[0].state, JobState::Failed);
  // Another node's folder is another file.
  NodeFixture other;
  EXPECT_TRUE(load_jobs_shared(other.data())->empty());
  std::filesystem::remove(n.jobs_path());
  EXPECT_TRUE(load_jobs(n.data()).empty());
}

TEST(JobQueue, AJobSavedWhoseFolderCouldNotBeFlushedIsQueuedAndSaidSo) {
  struct Case {
    int err;
    bool reported;  // a file system without folder flushes says nothing
  };
  for (const Case c : {Case{EIO, true}, Case{EINVAL, false}}) {
    SCOPED_TRACE(c.err);
    NodeFixture n;
    platform::fail_next_folder_flush(c.err, node_folder(n.data()));
    testing::internal::CaptureStderr();
    auto r = enqueue_job(*n.runner, job("j1"), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    platform::fail_next_folder_flush(0);

    ASSERT_TRUE(r) << op_error_text(r.error());
    EXPECT_EQ((*r)["job"], "j1");
    EXPECT_EQ(n.states(), (std::vector<std::string>{"j1:queued"}));
    ASSERT_EQ(n.heard->of_kind("stack_queued").size(), 1u);
    EXPECT_EQ(n.heard->of_kind("stack_queued")[0].id, "j1");
    EXPECT_EQ(err.find("folder flush failed: ") != std::string::npos, c.reported) << err;
    // The job is there: asking again for the same work is the usual refusal.
    EXPECT_EQ(outcome(enqueue_job(*n.runner, job("j2"), nullptr).error()), "refused: m31 is already queued");
  }
}

TEST(JobQueue, SaveFailuresLeaveTheFileAsItWas) {
  NodeFixture n;
  // A bare file name has no folder part, and that is reported as an error of its own.
  EXPECT_EQ(error_chain_text(save_jobs("jobs.json", {}).error()), "no parent");
  n.write_jobs({job("keep")});
  const std::string before = read_file(n.jobs_path());
  // The parent folder cannot be made: a file stands where a folder should be.
  write_file(n.dir / "file", "x");
  auto r = save_jobs(n.dir / "file" / "node" / "jobs.json", {job("x")});
  ASSERT_FALSE(r);
  EXPECT_EQ(error_chain_text(r.error()), "Not a directory (os error 20)");
  // The temporary file cannot be written (a folder holds its name): enqueue fails, and as a
  // failure, not a refusal; nothing is recorded.
  std::filesystem::create_directories(n.data() / "node" / "jobs.tmp");
  // The project is not the one "keep" is queued for, so the rule against duplicates cannot answer
  // first and the error must come from the save.
  auto e = enqueue_job(*n.runner, job("new", "queued", "other"), nullptr);
  ASSERT_FALSE(e);
  EXPECT_FALSE(is_refusal(e.error()));
  EXPECT_EQ(op_error_text(e.error()), "Is a directory (os error 21)");
  EXPECT_TRUE(n.heard->of_kind("stack_queued").empty());
  // The new text goes to jobs.tmp first, so a failure there has not touched a byte of jobs.json.
  EXPECT_EQ(read_file(n.jobs_path()), before);
}

// The disk check comes before any write. Disk1 does not exist here, so the job is refused with the
// disk's path in the text.
TEST(JobQueue, AnUnmountedDataDiskRefusesAndWritesNothing) {
  NodeFixture n;
  n.context->config.data = (n.dir / "Volumes" / "Disk1" / "frames").string();
  auto r = enqueue_job(*n.runner, job("j1"), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(outcome(r.error()), "refused: " + std::string("数据盘 " + (n.dir / "Volumes" / "Disk1").string() + " 未挂载"));
  // Not even the parent folder may appear: a Disk1 folder made by mistake would pass for a mounted
  // disk at the next check.
  EXPECT_FALSE(std::filesystem::exists(n.dir / "Volumes"));
}

// Ended jobs are skipped and the rest keep their list order, reduced to five members.
TEST(JobQueue, ActiveEntriesInListOrder) {
  JobList jobs = {job("a", "done"), job("b", "running", "p1"), job("c", "queued", "p2", "masters")};
  EXPECT_EQ(active_job_entries(jobs),
            J(R"([{"job":"b","kind":"lights","site":"site-a","project":"p1","state":"running"},
                  {"job":"c","kind":"masters","site":"site-a","project":"p2","state":"queued"}])"));
  EXPECT_EQ(active_job_entries({}), json::Json::array());
}

TEST(CancelQueuedJob, EndsOnlyAQueuedJobAndLeavesTheRunningOneToTheLoop) {
  struct Case {
    std::string name;
    std::string state;      // of "x" in jobs.json
    bool running_id;        // the loop has published "x" as its running job
    std::string answer;     // "queued", "running" or the refusal
    std::string after;      // the state of "x" afterwards
  };
  const std::vector<Case> cases = {
      {"queued", "queued", false, "queued", "cancelled"},
      {"published running id", "running", true, "running", "running"},
      // Left "running" by a previous agent or a save that failed: no loop runs it, and the
      // cancel flag would end whatever job the loop does run.
      {"running in the file only", "running", false, "queued", "cancelled"},
      {"ended", "done", false, "no queued job x", "done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NodeFixture n;
    n.write_jobs({job("y", "queued"), job("x", c.state, "p2")});
    if (c.running_id) n.runner->set_running_id("x");
    const std::string before = read_file(n.jobs_path());
    auto r = cancel_queued_job(*n.runner, "x");
    if (c.answer == "queued" || c.answer == "running") {
      ASSERT_TRUE(r) << op_error_text(r.error());
      EXPECT_EQ(*r, (json::Json{{"job", "x"}, {"cancelled", c.answer}}));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(outcome(r.error()), "refused: " + std::string(c.answer));
    }
    EXPECT_EQ(n.runner->cancel.load(), c.answer == "running");
    const JobList after = n.read_jobs();
    EXPECT_EQ(after[1].state.text(), c.after);
    EXPECT_EQ(after[0].state, JobState::Queued);
    if (c.after == "cancelled") {
      EXPECT_TRUE(after[1].ended);
      EXPECT_FALSE(after[1].error);
    } else {
      EXPECT_EQ(read_file(n.jobs_path()), before);
    }
  }
  NodeFixture n;
  EXPECT_EQ(outcome(cancel_queued_job(*n.runner, "nothing").error()), "refused: " + std::string("no queued job nothing"));
}

TEST(DataDisk, AVolumeMustBeMountedBeforeTheFolderIsMade) {
  tarvek::test::TempDir d;
  const auto vol = d / "Volumes";
  struct Case {
    std::filesystem::path data;
    std::string error;  // empty: ready
  };
  // Below the volumes folder the first component is the disk, so Disk1 is named whether the data
  // lies in it or is the disk itself. Volumes2 begins with the same letters but is another
  // component, so no mount is asked for.
  const std::vector<Case> cases = {
      {vol / "Disk1" / "frames", "数据盘 " + (vol / "Disk1").string() + " 未挂载"},
      {vol / "Disk1", "数据盘 " + (vol / "Disk1").string() + " 未挂载"},
      {d / "elsewhere" / "data", ""},
      {d / "Volumes2" / "Disk1" / "data", ""},
  };
  for (const auto& c : cases) {
    auto r = check_data_disk(c.data, vol);
    EXPECT_EQ(r ? "" : error_chain_text(r.error()), c.error) << c.data;
    // Ready means that the folder exists after the call; a refused path must not have been
    // created.
    EXPECT_EQ(std::filesystem::is_directory(c.data), c.error.empty()) << c.data;
  }
  // Once the volume is there, the data folder is made below it; the spelling of the volumes
  // folder does not matter, component by component.
  std::filesystem::create_directories(vol / "Disk1");
  // The doubled and the trailing slash would defeat a comparison of the paths as plain text.
  ASSERT_TRUE(check_data_disk(vol / "Disk1" / "frames", d.path().string() + "//Volumes/"));
  EXPECT_TRUE(std::filesystem::is_directory(vol / "Disk1" / "frames"));
  // A volume that is a file is not mounted; a data folder that is a file fails with the system's error.
  tarvek::test::write_file(vol / "Disk2", "");
  EXPECT_FALSE(check_data_disk(vol / "Disk2" / "x", vol));
  tarvek::test::write_file(d / "plain", "");
  auto r = check_data_disk(d / "plain", vol);
  ASSERT_FALSE(r);
  EXPECT_EQ(error_chain_text(r.error()), "Not a directory (os error 20)");
}

// The loop tests replace most of these with short times, so a changed default would go unnoticed
// there.
TEST(NodeTiming, TheSystemsOwnValues) {
  const NodeTiming t;
  EXPECT_EQ(t.idle_pass, std::chrono::seconds(2));
  EXPECT_EQ(t.line_wait, std::chrono::milliseconds(500));
  EXPECT_EQ(t.disk_retry, std::chrono::seconds(30));
  EXPECT_EQ(t.gap_check_interval, std::chrono::seconds(600));
  EXPECT_EQ(t.stop_grace, std::chrono::seconds(10));
  EXPECT_EQ(t.status_interval, std::chrono::seconds(5));
  EXPECT_EQ(NodeContext{}.volumes_folder, "/Volumes");
}

// An event may belong to a job or, without an id, to the node itself. Both kinds reach the
// listener.
TEST(NodeEvents, RecordedWithIdKindAndDetail) {
  NodeFixture n;
  record_node_event(*n.context, "j1", "stack_note", J(R"({"a":1})"));
  record_node_event(*n.context, std::nullopt, "worker_ended", nullptr);
  auto notes = n.heard->of_kind("stack_note");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].id, "j1");
  EXPECT_EQ(notes[0].detail, J(R"({"a":1})"));
  auto ended = n.heard->of_kind("worker_ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_FALSE(ended[0].id);
  // Reading the journal back proves that the event was stored and not only passed to the listener.
  auto stored = station::events_after(*n.context->journal, 0, 100);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->events.back().kind, "worker_ended");
}

}  // namespace
}  // namespace tarvek::node::test
