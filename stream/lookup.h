// stream/lookup.h - what the two halves of the local data lookup share:
// the search of one depot directory (lookup_depot.cc) and the operations
// on a stream's table of contents (lookup.cc).
#ifndef TOLVA_STREAM_LOOKUP_H
#define TOLVA_STREAM_LOOKUP_H

#include <tolva/stream.h>

#include <string>
#include <string_view>
#include <vector>

namespace tolva::stream {

// Writes "t_len" and "c_len" (both the total of the sizes in toc_list) and
// saves the status file; for a stream whose TOC is complete.
void net_stream_save_complete_totals(net_stream *stream);

namespace lookup {

// The longest path the lookup builds: what a pathname buffer holds.
std::size_t max_path_length();

// directory + name with "/" between unless directory already ends in "/"
// or "\"; false (out untouched) when the result would not fit a pathname.
bool join_path(std::string_view directory, std::string_view name,
               std::string &out);

// The roots searched as CD-ROM drives, in search order: the items of
// TOLVA_CDROM_ROOTS when it is set, else the mount points of the mounted
// iso9660 and udf file systems in mount order.
std::vector<std::string> cdrom_roots();

}  // namespace lookup
}  // namespace tolva::stream

#endif  // TOLVA_STREAM_LOOKUP_H
