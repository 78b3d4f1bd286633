// frame/catalog.cc - the default texts of the Tolva2Catalog messages.
//
// The table is exported writable: a program may put its own text in a slot,
// and the library reads the slot afresh at every raise. Each text therefore
// lives in its own writable array rather than in a string literal. The texts
// are format texts whose placeholders the raising code fills in; keep them
// byte for byte as they are (blanks included), since programs match on them.

#include <tolva/frame.h>

namespace {

// Slot 0 is the catalog name, not a message: throw_held passes Tolva2Catalog[0] as the first
// argument of each rt_throw_catalog call and aborts on number 0. Changing this text renames the
// catalog for every later raise.
char text_000[] = "Tolva2Catalog";
// From here on the suffix is the message number, so raise(1, s) uses this text. Numbers are
// written as literals at the raising sites, as with 39 in seq_replace; inserting or dropping a
// text in the middle would silently give later numbers the wrong message.
char text_001[] = "There is an invalid multibyte character in the string: %1$s.\n";
// The texts about an ID and a version take them in that order, both as strings. Swapping them at a
// raising site still compiles, because raise checks argument types but not what they mean.
char text_002[] = "The specified depot entry ID (%1$s) with version (%2$s) does not exist. The depot entry was not removed.\n";
char text_003[] = "The specified segment ID (%1$s) with version (%2$s) is locked and cannot be removed.\n";
char text_004[] = "The specified segment ID (%1$s) with version (%2$s) cannot be removed because it is currently in use. Try again later.\n";
char text_005[] = "The specified segment ID (%1$s) with version (%2$s) is permanent and cannot be removed.\n";
// The size is a %d placeholder, so the raising code passes an integer of at most 32 bits, already
// counted in KB. A wider count fails the static_assert in raise until the caller narrows it.
char text_006[] = "Cannot reserve %1$d KB in the depot. The segment file is too large.\n";
char text_007[] = "Cannot reserve %1$d KB because the depot has no space left. Check repeater configuration for disk space.\n";
char text_008[] = "A checkpoint offset was not set for segment ID (%1$s) version (%2$s) because the segment was locked.\n";
char text_009[] = "Cannot create the directory because the path name is NULL.\n";
char text_010[] = "Cannot create the directory %1$s.\n";
char text_011[] = "Cannot open the file %1$s.\n";
char text_012[] = "Cannot create the file %1$s. The error code is %2$d.\n";
char text_013[] = "Cannot close the file because the file handle is NULL.\n";
char text_014[] = "Cannot close the file %1$s.\n";
char text_015[] = "Cannot remove the file because the file handle is NULL.\n";
char text_016[] = "Cannot remove the file %1$s.\n";
char text_017[] = "Cannot delete the file because the file handle is NULL.\n";
char text_018[] = "Cannot read from the file because the file handle is NULL.\n";
// One string and then two integers: raise(19, "a.dat", 512, 5) gives "Cannot read from file a.dat.
// The number of bytes to read was 512 and the error code is 5."
char text_019[] = "Cannot read from file %1$s. The number of bytes to read was %2$d and the error code is %3$d.\n";
char text_020[] = "Cannot write to the file because the file handle is NULL.\n";
char text_021[] = "Cannot write to the file %1$s. The number of bytes to write = %2$d.\n";
char text_022[] = "Cannot seek the file because the file handle is NULL.\n";
char text_023[] = "A seek operation failed on the file %1$s. The error code is errno=%2$d.\n";
char text_024[] = "Failed to get the file status for the file %1$s.\n";
char text_025[] = "Failed to access the file %1$s with the mode %2$d.\n";
char text_026[] = "The client exited unexpectedly.\n";
char text_027[] = "The send operation was interrupted.\n";
char text_028[] = "The client terminated early.\n";
char text_029[] = "Cannot write to the stream because the specified stream type %1$d is invalid.\n";
char text_030[] = "Cannot close the net stream because the specified stream type %1$d is invalid.\n";
char text_031[] = "Cannot save the modified TOC because the TOC pointer is NULL.\n";
char text_032[] = "Cannot clone a path name that is NULL.\n";
char text_033[] = "Cannot append to a path name that is NULL.\n";
char text_034[] = "Failed to encode data. The error code is %1$d.\n";
char text_035[] = "Failed to decode data. The error code is %1$d.\n";
char text_036[] = "Unable to find the property associated with the key %1$s.\n";
char text_037[] = "The wrong property type was specified for the key %1$s.\n";
char text_038[] = "The Distribution Manager is not running so the operation cannot continue.\n";
// Raised by seq_replace with the index first and the length second. Index 3 in a sequence of
// length 3 is the smallest failing case there. Both are uint32_t values passed as int32_t with
// their bits kept, so an index of 4294967295 shows as -1 under %d.
char text_039[] = "The item was not replaced in the sequence. The index %1$d is not within the sequence length %2$d.\n";
char text_040[] = "Could not build the result job for the distribution %1$s.\n";
char text_041[] = "The entry was not added to the file cache.\n";
char text_042[] = "The next entry was not added to the file cache.\n";
char text_043[] = "The entry was not deleted from the file cache.\n";
// The three sizes use %u because raise passes unsigned values as int32_t with the same bits:
// 3000000000 travels as a negative number and %u turns it back into 3000000000. The blank before
// the first newline and the one after the last belong to the text.
char text_044[] = "An error occurred while creating the file cache due to one or more of the following parameters: \n maxCacheSize = %1$u, minCacheSize = %2$u, and pageSize = %3$u.\n ";
char text_045[] = "Failed to create file cache due to insufficient memory.\n";
char text_046[] = "Could not destroy the file cache due to invalid data.\n";
char text_047[] = "Could not start the file cache due to an invalid file structure.\n";
char text_048[] = "Could not enable the file cache due to an invalid structure.\n";
char text_049[] = "Could not enable the file cache because the file is already in the cache.\n";
char text_050[] = "Could not stop the file cache because the file cache structure is invalid.\n";
char text_051[] = "Could not stop the file cache because the hash table is not empty.\n";
char text_052[] = "Could not start the file cache.\n";
char text_053[] = "Could not stop the file cache.\n";
char text_054[] = "Could not get data from the file cache due to bad thread information.\n";
char text_055[] = "Could not get data from the file cache due to a null file cache.\n";
char text_056[] = "Could not get data from the file cache reader because a thread skipped data.\n";
char text_057[] = "Could not initialize the file cache due to insufficient memory.\n";
char text_058[] = "Could not delete the entry from the file cache because the key (%1$s) was not found.\n";
char text_059[] = "Cannot execute the command type (%1$d) because the distribution reference is NULL.\n";
// The numbers do not follow the reading order here. Arguments go by number, so the distribution
// comes first, then the command, then the target: raise(60, "d1", 4, "t7") reads "The command 4
// was not executed for target t7 because the distribution d1 could not be found."
char text_060[] = "The command %2$d was not executed for target %3$s because the distribution %1$s could not be found.\n";
// The argument order differs from text_060: target, distribution, then the command as an integer.
// A call copied from there, such as ("d1", 4, "t7"), would put an integer where %2$s expects a
// pointer, and the compile-time check does not compare arguments with placeholders.
char text_061[] = "The %3$d command would not be executed for the distribution %2$s because the target %1$s is invalid.\n";
char text_062[] = "Could not distribute because the repeater (%1$s) is not running.\n";
char text_063[] = "The specified segment ID (%1$s) with version (%2$s) were not found in the repeater (%3$s).\n";
char text_064[] = "Could not send because the repeater (%1$s) is not running.\n";
char text_065[] = "Could not get distribution states because the repeater (%1$s) is not running.\n";
char text_066[] = "Could not set properties for the repeater (%1$s) because it is not running.\n";
char text_067[] = "Could not set the permanent storage configuration due to an invalid permanent_storage value (%1$d).\n";
// This setting is shown with %u, while its neighbours use %d. A negative argument would therefore
// appear as a large number, -1 as 4294967295.
char text_068[] = "Could not set the disk_max configuration due to an invalid value (%1$u). The value for disk_max must be positive.\n";
char text_069[] = "Could not set the mem_max configuration due to an invalid value (%1$d). The value for mem_max must be positive.\n";
char text_070[] = "Could not set the send_timeout configuration due to an invalid value (%1$d). The value for send_timeout must be positive.\n";
char text_071[] = "Could not set the execute_timeout configuration due to an invalid value (%1$d). The value for execute_timeout must be positive.\n";
char text_072[] = "Could not set the notify_interval configuration due to an invalid value (%1$d). The value for notify_interval must be positive.\n";
char text_073[] = "Could not set the conn_retry_interval configuration due to an invalid value (%1$d). The value for conn_retry_interval must be positive.\n";
char text_074[] = "Could not set the retry_ep_cutoff configuration due to an invalid value (%1$d). The value for retry_ep_cutoff must be positive.\n";
char text_075[] = "Could not set the net load configuration due to an invalid value (%1$d). The value for net_load must be positive.\n";
char text_076[] = "Could not set the packet_size configuration due to an invalid value (%1$d). The value for packet_size must be positive.\n";
char text_077[] = "Could not set the target_netload configuration due to an invalid value (%1$d). The value for target_netload must be positive.\n";
char text_078[] = "Could not get properties for the repeater (%1$s) because it is not running.\n";
char text_079[] = "Could not add the depot entries because the repeater (%1$s) is not running.\n";
char text_080[] = "Could not remove the depot entries because the repeater (%1$s) is not running.\n";
char text_081[] = "Could not get the depot entries because the repeater (%1$s) is not running.\n";
char text_082[] = "Could not get the depot properties because the repeater (%1$s) is not running.\n";
char text_083[] = "Could not get the jobs because the repeater (%1$s) is not running.\n";
char text_084[] = "Cannot control the jobs because the repeater (%1$s) is not running.\n";
char text_085[] = "Cannot control the jobs because no target is specified.\n";
char text_086[] = "Cannot receive the data because the repeater (%1$s) is not running.\n";
char text_087[] = "Could not initialize the repeater due to insufficient memory.\n";
char text_088[] = "Could not send the event (%1$d) because of an internal error.\n";
// Zero is allowed here, unlike in the texts that ask for a positive value. The rejected value
// comes first and the priority second. The run of four blanks after "value" is part of the text.
char text_089[] = "Could not set the max_sessions configuration value    because the specified value %1$d for priority %2$d was not greater than or equal to 0.\n";
char text_090[] = "Could not notify the job (%1$s) in the RECV queue due to an internal error.\n";
char text_091[] = "An unknown timer event occurred due to a repeater error.\n";
char text_092[] = "The timer expired but could not notify due to an internal error.\n";
char text_093[] = "Could not find the RECEIVE job in the RUNNING JOBS list.\n";
char text_094[] = "The specified repeater (%1$s) could not send the DISTRIBUTION RECEIVED EVENT.\n";
char text_095[] = "The repeater is out of memory.\n";
char text_096[] = "Could not add the statistics to the segment because the segment was NULL.\n";
char text_097[] = "Could not add the timer.\n";
char text_098[] = "An authorization failure occurred because the capabilities signature was NULL.\n";
// Two integers joined by a dot name the endpoint: 12, 5 and "gw" give "endpoint 12.5" and "gateway
// gw". text_103 takes its endpoint as one string instead, so the two calls are not
// interchangeable.
char text_099[] = "The specified endpoint %1$d.%2$d is not serviced by the gateway %3$s.\n";
// Five arguments: three strings, the integer error code, then a string shown after the code. Only
// the fourth is an integer.
char text_100[] = "Could not find the method header %1$s::%2$s for interpreter type %3$s. The error code is %4$d %5$s.\n";
char text_101[] = "The client %1$s is either unreachable or the connection was lost.\n";
char text_102[] = "The client %1$s failed to start.\n";
char text_103[] = "The specified endpoint %1$s is not a valid endpoint object reference.\n";
char text_104[] = "The location level %1$d for method %2$s is invalid.\n";
char text_105[] = "The distribution %1$s for receiver %2$s has been paused.\n";
char text_106[] = "The distribution %1$s for receiver %2$s has been canceled.\n";
char text_107[] = "An error occurred while reading from the cache. The error code is %1$d.\n";
char text_108[] = "A segment transfer to the receiver %1$s was interrupted.\n";
char text_109[] = "There was a ECP protocol violation during a bulk receive from receiver %1$s.\n";
char text_110[] = "Could not obtain the modified TOC from the receiver %1$s.\n";
char text_111[] = "An ECP protocol violation occurred during a data transfer to receiver %1$s.\n";
char text_112[] = "The repeater %1$s could not connect to the receiver %2$s.\n";
char text_113[] = "The method %1$s on target %2$s failed due to the error %3$d.\n";
char text_114[] = "Could not reset the target context because the real target is NULL.\n";
char text_115[] = "Could not update the locked segment ID %1$s with version %2$s.\n";
char text_116[] = "Could not open the disk file due to an invalid stream type (%d).\n";
char text_117[] = "Cannot write to the stream type %d because it is read-only.\n";
char text_118[] = "Could not register. Check the Distribution Manager log file.\n";
char text_119[] = "Could not set the debug level due to an invalid value %1$d. The value for debug_level must be positive.\n";
char text_120[] = "Could not set the debug delay due to an invalid value %1$d. The value for debug_delay must be positive.\n";
char text_121[] = "Could not get the capabilities list. The error code is %1$d and the error is %2$s.\n";
char text_122[] = "Cannot rename the file %1$s.\n";
// The second argument is the upper limit, and a value equal to it is acceptable by this wording. A
// value of 70 against a limit of 64 ends in "less than or equal to 64."
char text_123[] = "Could not set the maximum packet size for the repeater due to an invalid value %1$d. The value for packet_size must be less than or equal to %2$d.\n";
char text_124[] = "The Tolva repeater was unable to dispatch jobs because the repeater (%1$s) is not running.\n";
char text_125[] = "Unable to locate job (%1$s) in distribution job queue.\n";
char text_126[] = "There was an invalid call to function (%1$s) from an Tolva 2 managed node repeater.\n";
char text_127[] = "The Tolva repeater was not initialized so the request failed.\n";
char text_128[] = "The distribution was not deleted from the database because distribution %1$s is not yet complete. All targets must complete before a database entry can be deleted.\n";
// The first line is the same as the whole of text_171, so a program that matches on the beginning
// of a text cannot tell the two apart without looking at the second line.
char text_129[] = "Distribution %1$s was not found in the database.\nThe distributions were not deleted.\n";
char text_130[] = "The Tolva repeater %1$s is not running so the request was not completed.\n";
char text_131[] = "A thread was forced to abort.\n";
char text_132[] = "The file %1$s exceeded the allowed disk space.\n";
char text_133[] = "There are no more clients for input data.\n";
// Each of the eight usage lines starts with its own placeholder number, so the caller supplies
// eight strings even when they are all the same. Adding a command line means one more argument
// wherever this text is formatted.
char text_134[] = "Usage: \n %1$s\n %2$s help\n %3$s repeater_name describe\n %4$s repeater_name add id^version [source_host:]file\n %5$s repeater_name image id^version [source_host:]file image_dir\n %6$s repeater_name list [id^version] [-l]\n %7$s repeater_name delete id^version\n %8$s repeater_name purge\n";
// The five headings from here to text_139 carry no padding or separators. Only text_139 ends in a
// newline, so written in this order they stay on one line; a newline added to an earlier one would
// split it.
char text_135[] = "Name";
char text_136[] = "Version";
char text_137[] = "Type";
char text_138[] = "Size (KB)";
char text_139[] = "Update time\n";
// A bare string with no newline, so a value written through it leaves the line open for whatever
// comes next.
char text_140[] = "%1$s";
// The argument is a time, and the braces hold its pattern in strftime notation, with zero-padded
// fields: seven in the morning shows as 07:00:00. The arguments raise passes on are only strings
// and 32-bit integers, so this text is not one for it to fill.
char text_141[] = "%1$t{%Y/%m/%d %H:%M:%S}\n";
// The leading newline separates an entry from the output before it. The blank before the closing
// newline is part of the text.
char text_142[] = "\nEntry #%1$d: \n";
// The tabs in the labels from here to text_155 put each value at column 24, given tab stops every
// eight columns. "Id: " is 4 characters and needs three tabs; "Version: " is 9 and needs two.
// Recount them when a label changes length.
char text_143[] = "Id: \t\t\t%1$s\n";
char text_144[] = "Version: \t\t%1$s\n";
// The doubled percent sign yields one literal percent: 512 and 50 show as "512(50%)".
char text_145[] = "Bytes received: \t%1$d(%2$d%%)\n";
char text_146[] = "Location: \t\t%1$s\n";
// The time labels have neither placeholder nor newline, so the value is written as a separate text
// after them. One that ends in a newline, as text_141 does, completes the line.
char text_147[] = "Creation time: \t\t";
// This label has no blank after the colon because it is already 23 characters long. A blank would
// make it 24, and the tab would then push the value to column 32, out of line with the others.
char text_148[] = "Last modification time:\t";
char text_149[] = "Receive time: \t\t";
char text_150[] = "Last access time: \t";
char text_151[] = "Update time: \t\t";
char text_152[] = "Access count: \t\t%1$d\n";
char text_153[] = "Modification count: \t%1$d\n";
char text_154[] = "Reference count: \t%1$d\n";
char text_155[] = "Storage status: \t%1$s\n";
char text_156[] = "Cannot delete the entry %1$s because the segment is locked.\n";
char text_157[] = "Cannot delete the entry %1$s because the entry is in use.\n";
char text_158[] = "Cannot delete the entry %1$s because the entry does not exist.\n";
// Same layout as the entry listing: "Depot Location = " is 17 characters and one tab reaches
// column 24, while "Depot Size = " is 13 and takes two.
char text_159[] = "Depot Location = \t%1$s\n";
// The sizes in this group are strings, not integers as in text_006, so the caller formats them
// first and they are not bound to 32 bits.
char text_160[] = "Depot Size = \t\t%1$s (KB)\n";
char text_161[] = "Temporary Storage = \t%1$s (KB)\n";
char text_162[] = "Permanent Storage = \t%1$s (KB)\n";
char text_163[] = "Total Storage = \t%1$s (KB)\n";
char text_164[] = "Free Space = \t\t%1$s (KB)\n";
char text_165[] = "There is no repeater associated with the name %1$s.\n";
char text_166[] = "The specified segment spec is invalid. The spec must contain both an ID and a version.\n";
char text_167[] = "An unrecognized stop code %1$d was sent to the receiving job.\n";
// The blank after the newline is part of the text, as in text_044; a program comparing whole texts
// would miss the message if it were trimmed.
char text_168[] = "Could not find the job sent to target %1$s.\n ";
char text_169[] = "The distribution %1$s for receiver %2$s has expired.\n";
char text_170[] = "%1$s was not found in the depot.\n";
char text_171[] = "Distribution %1$s was not found in the database.\n";
char text_172[] = "Cannot run the command because distribution %1$s was completed.\n";
char text_173[] = "Cannot run the command because distribution %1$s was expired.\n";
char text_174[] = "Unable to send the command to the source repeater %1$s. Verify that the source repeater is running and that the specified distribution originated in this KVN.\n";
char text_175[] = "The repeater (%1$s) could not be restarted because it is not running.\n";
char text_176[] = "The repeater (%1$s) could not be restarted because it failed to successfully initialize.\n";
char text_177[] = "Unable to stop the repeater (%1$s). The distribution queue will not be deleted.\n";
// No newline at the end: the text stops with the reason given as %2$s. A reason that brings its
// own newline, such as text_095, closes the line without leaving an empty one.
char text_178[] = "The repeater (%1$s) failed receiving a segment: %2$s";
// The leading blank keeps this text apart from one written just before it on the same line. The
// byte counts are integers, sent first and total second: 100 and 400 show as "100 of 400 bytes
// sent."
char text_179[] = " The repeater failed to send all data to the target.  %1$d of %2$d bytes sent.\n";
char text_180[] = "Unable to resolve method dependencies for %1$s.";
char text_181[] = "The distribution %1$s for receiver %2$s has roamed.\n";
// ID and version are joined by a caret, the same id^version form that the usage text asks for, but
// they are passed as two separate strings.
char text_182[] = "The segment %1$s^%2$s required for this distribution could not be found.\n";
char text_183[] = "The specified segment ID (%1$s) with version (%2$s) cannot be saved to the depot filesystem: %3$s\n";
char text_184[] = "The distribution %1$s for receiver %2$s has been rejected.\n";
char text_185[] = "Receiver %1$s is not a Mobile endpoint.";
char text_186[] = "Receiver %1$s is not roamable as it may have been deleted.\n";
// The highest number raise accepts, since TOLVA_CATALOG_SIZE is its exclusive bound. A new message
// needs its array, its table entry and a larger size together. The second string completes the
// phrase "already exists", and the text ends without a newline.
char text_187[] = "Distribution %1$s already exists %2$s.  Each distribution Id specified must be unique.";

}  // namespace

// Position in the table is the message number. With eight entries to a row, counting from zero,
// text_039 sits in row 4 at place 7 (39 = 4 * 8 + 7). A size larger than the list would leave null
// slots at the end, and a smaller one does not compile. A program that replaces a slot must keep
// its text alive while raises can read it; one that writes into an array in place must fit the
// existing length, 5 bytes with the NUL for "Name".
char *Tolva2Catalog[TOLVA_CATALOG_SIZE] = {
    text_000, text_001, text_002, text_003, text_004, text_005, text_006, text_007,
    text_008, text_009, text_010, text_011, text_012, text_013, text_014, text_015,
    text_016, text_017, text_018, text_019, text_020, text_021, text_022, text_023,
    text_024, text_025, text_026, text_027, text_028, text_029, text_030, text_031,
    text_032, text_033, text_034, text_035, text_036, text_037, text_038, text_039,
    text_040, text_041, text_042, text_043, text_044, text_045, text_046, text_047,
    text_048, text_049, text_050, text_051, text_052, text_053, text_054, text_055,
    text_056, text_057, text_058, text_059, text_060, text_061, text_062, text_063,
    text_064, text_065, text_066, text_067, text_068, text_069, text_070, text_071,
    text_072, text_073, text_074, text_075, text_076, text_077, text_078, text_079,
    text_080, text_081, text_082, text_083, text_084, text_085, text_086, text_087,
    text_088, text_089, text_090, text_091, text_092, text_093, text_094, text_095,
    text_096, text_097, text_098, text_099, text_100, text_101, text_102, text_103,
    text_104, text_105, text_106, text_107, text_108, text_109, text_110, text_111,
    text_112, text_113, text_114, text_115, text_116, text_117, text_118, text_119,
    text_120, text_121, text_122, text_123, text_124, text_125, text_126, text_127,
    text_128, text_129, text_130, text_131, text_132, text_133, text_134, text_135,
    text_136, text_137, text_138, text_139, text_140, text_141, text_142, text_143,
    text_144, text_145, text_146, text_147, text_148, text_149, text_150, text_151,
    text_152, text_153, text_154, text_155, text_156, text_157, text_158, text_159,
    text_160, text_161, text_162, text_163, text_164, text_165, text_166, text_167,
    text_168, text_169, text_170, text_171, text_172, text_173, text_174, text_175,
    text_176, text_177, text_178, text_179, text_180, text_181, text_182, text_183,
    text_184, text_185, text_186, text_187,
};
