// Session lines and the --report file.
#include "gateway_report.h"

#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common.h"
#include "gateway_files.h"

namespace tolva_cli::gateway {

// Only the last range of a segment is extended. Blocks 0-100 and 100-200 become 0-200, while a
// following 300-400, or 0-100 sent again, starts a range of its own.
void SessionReport::sent_range(const Segment &s, int64_t from, int64_t to) {
  // Returns before the lookup, so a segment of which nothing went out is not listed.
  if (to <= from) return;
  // try_emplace leaves an existing position as it is. Positions are indexes because segments may
  // reallocate as it grows. Segments are told apart by address, so they must outlive the report.
  auto [it, added] = position_.try_emplace(&s, segments.size());
  if (added) segments.push_back({&s, {}});
  std::vector<Range> &ranges = segments[it->second].ranges;
  if (!ranges.empty() && ranges.back().to == from)
    ranges.back().to = to;
  else
    ranges.push_back({from, to});
}

Json SessionReport::json() const {
  // ordered_json keeps the order of insertion, so the assignments below fix the order of keys in
  // the file.
  Json j;
  j["session"] = session;
  j["pid"] = pid;
  j["end"] = end;
  j["sent"] = {{"bytes", bytes_sent}, {"blocks", blocks_sent}, {"error_blocks", error_blocks},
               {"transfers", transfers}};
  // Made an array explicitly, so that a session that sent nothing shows [] and not null.
  Json segs = Json::array();
  for (const Sent &s : segments) {
    Json r = Json::array();
    for (const Range &x : s.ranges) r.push_back({{"from", x.from}, {"to", x.to}});
    segs.push_back({{"id", s.segment->id}, {"version", s.segment->version}, {"ranges", r}});
  }
  j["segments"] = segs;
  Json outs = Json::array();
  for (const Output &o : outputs)
    outs.push_back({{"file", o.file}, {"bytes", o.bytes}, {"blocks", o.blocks}, {"ended", o.ended}});
  j["received"] = {{"bytes", bytes_received}, {"blocks", blocks_received}, {"outputs", outs}};
  return j;
}

std::string SessionReport::line(bool in_report) const {
  std::string s = "tolva gateway: session " + std::to_string(session) + " " + end + ": sent " +
                  std::to_string(bytes_sent) + " bytes in " + std::to_string(blocks_sent) +
                  " blocks";
  // With 23 segments, 20 are named and the line ends its list with "and 3 more segments".
  const size_t shown = std::min(segments.size(), kLineSegments);
  for (size_t i = 0; i < shown; ++i) {
    const Sent &seg = segments[i];
    // Quoted when a blank or a colon would blur where id and version end.
    s += "; " + quote_key(seg.segment->id.c_str()) + " " + quote_key(seg.segment->version.c_str()) +
         ":";
    for (const Range &r : seg.ranges) s += " " + std::to_string(r.from) + "-" + std::to_string(r.to);
  }
  if (const size_t more = segments.size() - shown; more > 0)
    s += "; and " + std::to_string(more) + " more segment" + (more == 1 ? "" : "s") +
         (in_report ? " (all in the --report file)" : " (--report FILE lists all)");
  if (!outputs.empty() || bytes_received > 0)
    s += "; received " + std::to_string(bytes_received) + " bytes in " +
         std::to_string(blocks_received) + " blocks, " + std::to_string(outputs.size()) +
         " output" + (outputs.size() == 1 ? "" : "s");
  return s;
}

namespace {
// Written without line breaks. Bytes that are not valid UTF-8 are replaced, where the default
// handler would throw.
std::string dump(const Json &j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }
}  // namespace

Reports::Reports(std::string path, bool quiet) : path_(std::move(path)), quiet_(quiet) {
  // Without a path fd_ stays -1, and add prints lines but writes no file.
  if (path_.empty()) return;
  fd_ = create_file(path_, true);
  if (fd_ < 0) throw Failure("cannot write " + quote(path_) + ": " + std::strerror(errno));
  const std::string head = "{\n  \"sessions\": [";
  // write_tail counts back from tail_at_, so it is set first: head is 17 bytes and lands at 0.
  tail_at_ = static_cast<int64_t>(head.size());
  write_tail(head);
}

Reports::~Reports() {
  if (fd_ >= 0) ::close(fd_);
}

// Writes text at the tail's place followed by the totals: one write, and
// the file only grows, so a reader between sessions sees a whole document.
void Reports::write_tail(std::string text) {
  // The caller has already moved tail_at_ past text, so this is where the old totals began; text
  // overwrites them and new totals follow.
  const int64_t at = tail_at_ - static_cast<int64_t>(text.size());
  const Json sent = {{"bytes", sent_bytes_}, {"blocks", sent_blocks_}};
  const Json received = {{"bytes", received_bytes_}, {"blocks", received_blocks_}};
  text += std::string(sessions_ > 0 ? "\n  ],\n" : "],\n") + "  \"sent\": " + dump(sent) +
          ",\n  \"received\": " + dump(received) + "\n}\n";
  if (!write_at(fd_, text, at) || ::ftruncate(fd_, at + static_cast<int64_t>(text.size())) != 0)
    std::fprintf(stderr, "tolva gateway: cannot write %s: %s\n", path_.c_str(), std::strerror(errno));
}

void Reports::add(const SessionReport &r) {
  // Session threads call this concurrently. Both texts are built before the lock, so that
  // formatting a long report does not hold up the others.
  const std::string entry = path_.empty() ? std::string() : dump(r.json());
  const std::string line = quiet_ ? std::string() : r.line(!path_.empty());
  std::lock_guard lock(mutex_);
  if (!quiet_) std::fprintf(stderr, "%s\n", line.c_str());
  sent_bytes_ += r.bytes_sent;
  sent_blocks_ += r.blocks_sent;
  received_bytes_ += r.bytes_received;
  received_blocks_ += r.blocks_received;
  if (fd_ < 0) return;
  // The separator depends on sessions_ before it is raised, the closing bracket in write_tail on
  // its value after. A first entry of 100 bytes makes text 105 long and moves tail_at_ from 17 to
  // 122; a second one, with its comma, goes in at 122 and moves it to 228.
  const std::string text = (sessions_ > 0 ? ",\n    " : "\n    ") + entry;
  ++sessions_;
  tail_at_ += static_cast<int64_t>(text.size());
  write_tail(text);
}

}  // namespace tolva_cli::gateway
