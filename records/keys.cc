// records/keys.cc - the key-name variables.
//
// Each variable is exported writable and points at a writable array rather
// than a string literal: a program may aim a variable at its own text (or
// rewrite the text in place), and every reader in the library goes through
// the variable at each use, never through a copy or the literal. Texts that
// a segment key and a message key have in common are one array, so the two
// names of one key start out equal.
//
// All initialisers are addresses of arrays, so the variables are constant-
// initialised: loading the library runs no code for them.

#include <tolva/records.h>

namespace {

// Shared by a segment key and a message key.
char text_id[] = "id";
// One array stands behind SEGMENT_SIZE_KEY and MESSAGE_SIZE_KEY. Rewriting these bytes in place
// renames the key for segments and messages together, while aiming one of the two variables at
// other text changes that one alone.
char text_size[] = "size";
// The array is exactly as long as its text: nine characters and the terminating NUL, ten bytes. A
// text written over it in place must fit in that; a longer name needs the variable aimed at other
// storage.
char text_is_result[] = "is_result";
// Its two variables stand far apart below, one with the segment keys and one with the
// exported-only message keys. Giving either an array of its own would let an in-place rewrite
// reach just one of them.
char text_data_path[] = "data_path";

// Segments and the job TOC.
char text_version[] = "version";
char text_hostname[] = "hostname";
char text_checksum[] = "checksum";
char text_ctime[] = "ctime";
char text_mtime[] = "mtime";
char text_location[] = "location";
char text_dat_file[] = "dat_file";
// Scans compare this text with strcmp, so case and every character count. After a change here, an
// entry that still carries "offset" no longer matches, and segment_fields gives offset 0 instead
// of failing.
char text_offset[] = "offset";
char text_disposable[] = "disposable";
char text_is_collection[] = "is_collection";
char text_del_at_src[] = "del_at_src";
char text_has_size[] = "has_size";
char text_j_toc[] = "j_toc";
// Files as a publisher ships them: permission bits, and the parts of a file
// too large for one segment.
char text_mode[] = "mode";
char text_join[] = "join";
// The whole text of this key begins the next one, "parts". The two stay apart because first_of
// compares complete strings; a prefix comparison would confuse them.
char text_part[] = "part";
char text_parts[] = "parts";

// Messages, the keys message_from_properties reads.
char text_app_id[] = "app_id";
char text_type[] = "type";
char text_label[] = "label";
char text_pri[] = "pri";
char text_deadline[] = "deadline";
char text_hidden[] = "hidden";
char text_depot_install_meth[] = "depot_install_meth";
char text_mand_date[] = "mand_date";
char text_force_mandatory[] = "force_mandatory";
char text_fail_unavail[] = "fail_unavail";
char text_recv_meth[] = "recv_meth";
char text_args[] = "args";
char text_cb_recv_meth[] = "cb_recv_meth";
char text_cb_target[] = "cb_target";
char text_notify_intv[] = "notify_intv";
char text_data_source[] = "data_source";
char text_target_action[] = "target_action";
char text_is_multicast[] = "is_multicast";
char text_real_target[] = "real_target";
char text_meth_context[] = "meth_context";
char text_bulk_data_flag[] = "bulk_data_flag";
char text_send_timeout[] = "send_timeout";
char text_result_timeout[] = "result_timeout";
char text_parent_dist_id[] = "parent_dist_id";
char text_cntl_dist_id[] = "cntl_dist_id";
char text_cntl_target_oid[] = "cntl_target_oid";
char text_is_exclusive[] = "is_exclusive";
char text_roam_endpoints[] = "roam_endpoints";
char text_wake_on_lan[] = "wake_on_lan";
char text_mob_setup[] = "mob_setup";
char text_image_dir[] = "image_dir";
char text_res_cb_timeout[] = "res_cb_timeout";

// Messages, exported only.
char text_u_id[] = "u_id";
char text_mobile_note[] = "mobile_note";
// The dot and the digit are plain characters of the key. Nothing in this file splits the text into
// a name and an index.
char text_escalate_msg_0[] = "escalate_msg.0";
char text_escalate_msg_1[] = "escalate_msg.1";
char text_escalate_msg_2[] = "escalate_msg.2";
char text_escalate_msg_3[] = "escalate_msg.3";
char text_escalate_msg_4[] = "escalate_msg.4";
char text_escalate_msg_5[] = "escalate_msg.5";
char text_escalate_msg_6[] = "escalate_msg.6";
char text_escalate_msg_7[] = "escalate_msg.7";
char text_escalate_msg_8[] = "escalate_msg.8";
char text_escalate_msg_9[] = "escalate_msg.9";
char text_escalate_date_0[] = "escalate_date.0";
char text_escalate_date_1[] = "escalate_date.1";
char text_escalate_date_2[] = "escalate_date.2";
char text_escalate_date_3[] = "escalate_date.3";
char text_escalate_date_4[] = "escalate_date.4";
char text_escalate_date_5[] = "escalate_date.5";
char text_escalate_date_6[] = "escalate_date.6";
char text_escalate_date_7[] = "escalate_date.7";
char text_escalate_date_8[] = "escalate_date.8";
char text_escalate_date_9[] = "escalate_date.9";
char text_depot_args[] = "depot_args";
char text_ep_depot[] = "ep_depot";
char text_dist_mgr[] = "dist_mgr";
char text_rpt_chain[] = "rpt_chain";
char text_rpt_chain_2[] = "rpt_chain_2";
char text_results[] = "results";
char text_exception[] = "exception";
char text_segs[] = "segs";

// Results and endpoint nodes.
char text_r_src[] = "r_src";
char text_r_rpt_src[] = "r_rpt_src";
char text_r_is_ex[] = "r_is_ex";
char text_r_val[] = "r_val";
char text_r_bulk[] = "r_bulk";
char text_r_s[] = "r_s";
char text_r_st[] = "r_st";
char text_r_ft[] = "r_ft";
char text_r_wt[] = "r_wt";
char text_r_pt[] = "r_pt";
char text_r_ut[] = "r_ut";
char text_r_rt[] = "r_rt";
char text_r_it[] = "r_it";
char text_r_et[] = "r_et";
char text_r_ic[] = "r_ic";
char text_r_flsd[] = "r_flsd";
char text_n_state[] = "n_state";
char text_n_njobs[] = "n_njobs";
char text_n_is_mob[] = "n_is_mob";
char text_n_d_paused[] = "n_d_paused";

}  // namespace

// ---- segments and the job TOC (17) --------------------------------------------
constinit char *SEGMENT_ID_KEY = text_id;
// Required, as the id is: without a property under this key segment_fields returns false and
// readable_extent returns nothing. A property that is there with the string type but no storage is
// accepted, and reads as "".
constinit char *SEGMENT_VERSION_KEY = text_version;
// constinit does not make the pointer const; it makes the compiler reject an initialiser that
// would have to run at load time. A static constructor in another source file can therefore read
// the variable whatever the order of initialisation.
constinit char *SEGMENT_HOSTNAME_KEY = text_hostname;
// Must hold an octet list. segment_fields and readable_extent return no checksum, yet a value of
// another type under this key makes them reject the whole entry.
constinit char *SEGMENT_CHECKSUM_KEY = text_checksum;
constinit char *SEGMENT_CTIME_KEY = text_ctime;
// Checked as a long by the segment scans, which return neither this time nor ctime. Leaving it out
// of an entry is accepted; giving it as a string is not.
constinit char *SEGMENT_MTIME_KEY = text_mtime;
// Outside the twelve keys that segment_fields looks up, like the three split-file keys after it,
// so a value of an unexpected type here does not make that scan fail.
constinit char *SEGMENT_MODE_KEY = text_mode;
constinit char *SEGMENT_JOIN_KEY = text_join;
constinit char *SEGMENT_PART_KEY = text_part;
constinit char *SEGMENT_PARTS_KEY = text_parts;
// Optional, and its absence stays visible: segment_fields leaves location NULL, where a missing
// storage for id or version becomes "".
constinit char *SEGMENT_LOCATION_KEY = text_location;
constinit char *SEGMENT_DATA_PATH_KEY = text_data_path;
constinit char *SEGMENT_DAT_FILE_KEY = text_dat_file;
// Must differ from the other keys of the same scan, because first_of gives each property to one
// key. If this variable also read "size", an entry with a single "size" property would fill the
// size slot, which comes first, and the offset would read as 0.
constinit char *SEGMENT_OFFSET_KEY = text_offset;
// Read as a 32-bit value. With no such property, size is 0 and has_size false; with a long
// property that has no storage, size is also 0 but has_size is true.
constinit char *SEGMENT_SIZE_KEY = text_size;
constinit char *SEGMENT_DISPOSABLE_KEY = text_disposable;
constinit char *SEGMENT_IS_RESULT_KEY = text_is_result;
constinit char *SEGMENT_IS_COLLECTION_KEY = text_is_collection;
// The last of the twelve keys in segment_field_keys, whose order must match kSegmentFieldTypes
// position by position. A further key needs both lists and kSegmentFieldCount extended together,
// and the separate table in readable_extent as well.
constinit char *SEGMENT_DELETE_AT_SOURCE_KEY = text_del_at_src;
// Not what sets SegmentFields::has_size: that flag tells whether a property under SEGMENT_SIZE_KEY
// was found, and segment_fields never looks this key up.
constinit char *SEGMENT_HAS_SIZE_KEY = text_has_size;
constinit char *JOB_TOC_KEY = text_j_toc;

// ---- messages, read by message_from_properties (35) ---------------------------
constinit char *MESSAGE_APPLICATION_ID_KEY = text_app_id;
constinit char *MESSAGE_TYPE_KEY = text_type;
// Starts out pointing at the same array as SEGMENT_ID_KEY, but is a pointer of its own. Aiming it
// elsewhere leaves the segment scans as they were, since they read the segment variable.
constinit char *MESSAGE_ID_KEY = text_id;
constinit char *MESSAGE_LABEL_KEY = text_label;
constinit char *MESSAGE_SIZE_KEY = text_size;
constinit char *MESSAGE_PRIORITY_KEY = text_pri;
constinit char *MESSAGE_DEADLINE_KEY = text_deadline;
constinit char *MESSAGE_HIDDEN_KEY = text_hidden;
constinit char *MESSAGE_DEPOT_INSTALL_METHOD_KEY = text_depot_install_meth;
constinit char *MESSAGE_MANDATORY_DATE_KEY = text_mand_date;
constinit char *MESSAGE_FORCE_MANDATORY_KEY = text_force_mandatory;
constinit char *MESSAGE_FAIL_UNAVAILABLE_KEY = text_fail_unavail;
constinit char *MESSAGE_RECV_METHOD_KEY = text_recv_meth;
constinit char *MESSAGE_ARGUMENTS_KEY = text_args;
constinit char *MESSAGE_CALLBACK_RECV_METHOD_KEY = text_cb_recv_meth;
constinit char *MESSAGE_CALLBACK_TARGET_KEY = text_cb_target;
constinit char *MESSAGE_NOTIFY_INTERVAL_KEY = text_notify_intv;
constinit char *MESSAGE_DATA_SOURCE_KEY = text_data_source;
constinit char *MESSAGE_TARGET_ACTION_KEY = text_target_action;
constinit char *MESSAGE_IS_MULTICAST_KEY = text_is_multicast;
constinit char *MESSAGE_REAL_TARGET_KEY = text_real_target;
constinit char *MESSAGE_METHOD_CONTEXT_KEY = text_meth_context;
constinit char *MESSAGE_BULK_DATA_FLAG_KEY = text_bulk_data_flag;
constinit char *MESSAGE_SEND_TIMEOUT_KEY = text_send_timeout;
constinit char *MESSAGE_RESULT_TIMEOUT_KEY = text_result_timeout;
constinit char *MESSAGE_PARENT_DIST_ID_KEY = text_parent_dist_id;
constinit char *MESSAGE_IS_RESULT_KEY = text_is_result;
constinit char *MESSAGE_CONTROL_DIST_ID_KEY = text_cntl_dist_id;
constinit char *MESSAGE_CONTROL_TARGET_KEY = text_cntl_target_oid;
constinit char *MESSAGE_IS_EXCLUSIVE_KEY = text_is_exclusive;
constinit char *MESSAGE_ROAM_ENDPOINTS_KEY = text_roam_endpoints;
constinit char *MESSAGE_WOL_KEY = text_wake_on_lan;
constinit char *MESSAGE_MOBILE_SETUP_METH_KEY = text_mob_setup;
constinit char *MESSAGE_DEPOT_IMAGE_DIR_KEY = text_image_dir;
constinit char *MESSAGE_RESULT_CALLBACK_TIMEOUT_KEY = text_res_cb_timeout;

// ---- messages, exported only (31) ---------------------------------------------
constinit char *MESSAGE_USER_ID_KEY = text_u_id;
constinit char *MESSAGE_MOBILE_NOTE_KEY = text_mobile_note;
// The ten messages are ten separate variables, not an array, so code that walks them by number
// needs its own table of their addresses. A table of copied pointers would miss a variable that is
// aimed elsewhere later.
constinit char *MESSAGE_ESCALATE_MSG_KEY_0 = text_escalate_msg_0;
constinit char *MESSAGE_ESCALATE_MSG_KEY_1 = text_escalate_msg_1;
constinit char *MESSAGE_ESCALATE_MSG_KEY_2 = text_escalate_msg_2;
constinit char *MESSAGE_ESCALATE_MSG_KEY_3 = text_escalate_msg_3;
constinit char *MESSAGE_ESCALATE_MSG_KEY_4 = text_escalate_msg_4;
constinit char *MESSAGE_ESCALATE_MSG_KEY_5 = text_escalate_msg_5;
constinit char *MESSAGE_ESCALATE_MSG_KEY_6 = text_escalate_msg_6;
constinit char *MESSAGE_ESCALATE_MSG_KEY_7 = text_escalate_msg_7;
constinit char *MESSAGE_ESCALATE_MSG_KEY_8 = text_escalate_msg_8;
constinit char *MESSAGE_ESCALATE_MSG_KEY_9 = text_escalate_msg_9;
constinit char *MESSAGE_ESCALATE_DATE_KEY_0 = text_escalate_date_0;
constinit char *MESSAGE_ESCALATE_DATE_KEY_1 = text_escalate_date_1;
constinit char *MESSAGE_ESCALATE_DATE_KEY_2 = text_escalate_date_2;
constinit char *MESSAGE_ESCALATE_DATE_KEY_3 = text_escalate_date_3;
constinit char *MESSAGE_ESCALATE_DATE_KEY_4 = text_escalate_date_4;
constinit char *MESSAGE_ESCALATE_DATE_KEY_5 = text_escalate_date_5;
constinit char *MESSAGE_ESCALATE_DATE_KEY_6 = text_escalate_date_6;
constinit char *MESSAGE_ESCALATE_DATE_KEY_7 = text_escalate_date_7;
constinit char *MESSAGE_ESCALATE_DATE_KEY_8 = text_escalate_date_8;
constinit char *MESSAGE_ESCALATE_DATE_KEY_9 = text_escalate_date_9;
constinit char *MESSAGE_DEPOT_ARGS_KEY = text_depot_args;
constinit char *MESSAGE_EP_DEPOT_KEY = text_ep_depot;
constinit char *MESSAGE_DATA_PATH_KEY = text_data_path;
constinit char *MESSAGE_DIST_MGR_KEY = text_dist_mgr;
constinit char *MESSAGE_RPT_CHAIN_KEY = text_rpt_chain;
constinit char *MESSAGE_RPT_CHAIN_2_KEY = text_rpt_chain_2;
constinit char *MESSAGE_RESULTS_KEY = text_results;
constinit char *MESSAGE_EXCEPTION_KEY = text_exception;
// The text is "segs", which the variable's name does not suggest; look for that text when
// searching a property list.
constinit char *MESSAGE_SEGMENT_FILE_LIST_KEY = text_segs;

// ---- results and endpoint nodes, exported only (20) ---------------------------
constinit char *RESULT_SOURCE_KEY = text_r_src;
constinit char *RESULT_RPT_SOURCE_KEY = text_r_rpt_src;
constinit char *RESULT_IS_EXCEPTION_KEY = text_r_is_ex;
constinit char *RESULT_VALUE_KEY = text_r_val;
constinit char *RESULT_HAS_BULK_DATA_KEY = text_r_bulk;
// The state is "r_s" and the start time below is "r_st": one character apart, so a mistyped key
// finds the other property rather than nothing.
constinit char *RESULT_STATE_KEY = text_r_s;
constinit char *RESULT_START_TIME_KEY = text_r_st;
constinit char *RESULT_FINISH_TIME_KEY = text_r_ft;
constinit char *RESULT_WAITING_TIME_KEY = text_r_wt;
constinit char *RESULT_PAUSED_TIME_KEY = text_r_pt;
constinit char *RESULT_UNAVAILABLE_TIME_KEY = text_r_ut;
constinit char *RESULT_RECEIVING_TIME_KEY = text_r_rt;
constinit char *RESULT_INTERRUPTED_TIME_KEY = text_r_it;
// The sending time is "r_et"; "r_st" is already the start time.
constinit char *RESULT_SENDING_TIME_KEY = text_r_et;
constinit char *RESULT_INTERRUPTION_COUNT_KEY = text_r_ic;
constinit char *RESULT_IS_FLUSHED_KEY = text_r_flsd;
// Has its own array, "n_state", apart from the "r_s" of RESULT_STATE_KEY, so renaming one state
// key never touches the other.
constinit char *NODE_STATE_KEY = text_n_state;
constinit char *NODE_NEW_JOBS_KEY = text_n_njobs;
constinit char *NODE_IS_MOBILE_KEY = text_n_is_mob;
constinit char *NODE_DIST_PAUSED_GW_DOWN_KEY = text_n_d_paused;
