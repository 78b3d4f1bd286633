// stream/lookup.h - what the parts of the local data lookup share: the
// operations on a stream's table of contents and the choice of where each
// kind looks (lookup.cc), the search of one depot directory and the paths
// it builds (lookup_depot.cc), the list of depot directories
// (lookup_depot_list.cc) and the CD-ROM roots (lookup_cdrom.cc).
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

// Searches every directory of $PXO_DATDIR/remote.dir, in order, while
// entries of t are missing; raises 170 when the list cannot be opened
// (PXO_DATDIR unset or empty, no regular file there).
void search_depot_list(toc *t, rt_StringList *found);

// The roots searched as CD-ROM drives, in search order: the items of
// TOLVA_CDROM_ROOTS when it is set, else the mount points of the mounted
// iso9660 and udf file systems in mount order.
std::vector<std::string> cdrom_roots();

}  // namespace lookup
}  // namespace tolva::stream

#endif  // TOLVA_STREAM_LOOKUP_H
