// records/message.cc - the distribution message, a typed view of the list
// that comes with a distribution.
//
// Like a segment, a message points into its list for texts, the arguments
// and object references, and copies only numbers and flags. The defaults
// below are the values an endpoint method sees for a key the sender left
// out; several are not 0 (priority 3, forced mandatory dates, roaming
// allowed), so a zeroed record is not a message with defaults.

#include <tolva/properties.h>
#include <tolva/records.h>
#include <tolva/types.h>
#include <zel/memory.h>
#include <zel/types.h>

#include "records/owned.h"

namespace tolva::records {
namespace {

// Optional keys without a default: the field keeps the zero of the fresh
// record when the key is absent, yet a present value of another type still
// raises 37.
char *string_if_present(const Properties *list, const char *key) {
  return properties_find(list, key) != 0 ? properties_get_string(list, key)
                                         : nullptr;
}

rt_Object object_if_present(const Properties *list, const char *key) {
  return properties_find(list, key) != 0 ? properties_get_object(list, key)
                                         : nullptr;
}

// One line per key, in the order the keys are read: of two bad keys the one
// read first is reported, so this order is part of the contract and differs
// from the order of the fields.
void read_fields(message &msg, const Properties *list) {
  msg.app_id = string_if_present(list, MESSAGE_APPLICATION_ID_KEY);
  msg.type = properties_get_short(list, MESSAGE_TYPE_KEY);
  msg.id = string_if_present(list, MESSAGE_ID_KEY);
  msg.label = string_if_present(list, MESSAGE_LABEL_KEY);
  msg.size = properties_get_long2(list, MESSAGE_SIZE_KEY, 0);
  msg.pri = properties_get_short2(list, MESSAGE_PRIORITY_KEY, 3);
  msg.deadline = properties_get_long2(list, MESSAGE_DEADLINE_KEY, 0);
  msg.hidden = properties_get_boolean2(list, MESSAGE_HIDDEN_KEY, 0);
  msg.depot_install_meth =
      properties_get_string2(list, MESSAGE_DEPOT_INSTALL_METHOD_KEY, nullptr);
  msg.mand_date = properties_get_long2(list, MESSAGE_MANDATORY_DATE_KEY, 0);
  msg.force_mandatory =
      properties_get_boolean2(list, MESSAGE_FORCE_MANDATORY_KEY, 1);
  msg.fail_unavail =
      properties_get_boolean2(list, MESSAGE_FAIL_UNAVAILABLE_KEY, 0);
  msg.recv_meth = properties_get_string(list, MESSAGE_RECV_METHOD_KEY);
  msg.args = static_cast<rt_any *>(
      properties_get(list, MESSAGE_ARGUMENTS_KEY, &TC_any, 0));
  msg.cb_recv_meth = string_if_present(list, MESSAGE_CALLBACK_RECV_METHOD_KEY);
  msg.cb_target = object_if_present(list, MESSAGE_CALLBACK_TARGET_KEY);
  msg.notify_intv = properties_get_long2(list, MESSAGE_NOTIFY_INTERVAL_KEY, 0);
  msg.data_source = properties_get_short2(list, MESSAGE_DATA_SOURCE_KEY, 1);
  msg.target_action =
      properties_get_short2(list, MESSAGE_TARGET_ACTION_KEY, 1);
  msg.is_multicast =
      properties_get_boolean2(list, MESSAGE_IS_MULTICAST_KEY, 0);
  msg.real_target =
      properties_get_object2(list, MESSAGE_REAL_TARGET_KEY, nullptr);
  msg.meth_context =
      properties_get_short2(list, MESSAGE_METHOD_CONTEXT_KEY, 2);
  msg.bulk_data_flag =
      properties_get_boolean2(list, MESSAGE_BULK_DATA_FLAG_KEY, 0);
  msg.send_timeout = properties_get_long2(list, MESSAGE_SEND_TIMEOUT_KEY, 0);
  msg.result_timeout =
      properties_get_long2(list, MESSAGE_RESULT_TIMEOUT_KEY, 0);
  msg.parent_dist_id =
      properties_get_string2(list, MESSAGE_PARENT_DIST_ID_KEY, nullptr);
  msg.is_result = properties_get_boolean2(list, MESSAGE_IS_RESULT_KEY, 0);
  msg.cntl_dist_id =
      properties_get_string2(list, MESSAGE_CONTROL_DIST_ID_KEY, nullptr);
  msg.cntl_target_oid =
      properties_get_object2(list, MESSAGE_CONTROL_TARGET_KEY, nullptr);
  msg.is_exclusive =
      properties_get_boolean2(list, MESSAGE_IS_EXCLUSIVE_KEY, 0);
  msg.roam_endpoints =
      properties_get_boolean2(list, MESSAGE_ROAM_ENDPOINTS_KEY, 1);
  msg.wake_on_lan = properties_get_boolean2(list, MESSAGE_WOL_KEY, 0);
  msg.mob_setup =
      properties_get_string2(list, MESSAGE_MOBILE_SETUP_METH_KEY, nullptr);
  msg.image_dir =
      properties_get_string2(list, MESSAGE_DEPOT_IMAGE_DIR_KEY, nullptr);
  msg.res_cb_timeout =
      properties_get_long2(list, MESSAGE_RESULT_CALLBACK_TIMEOUT_KEY, 0);
}

}  // namespace
}  // namespace tolva::records

TOLVA_API message *message_new(void) {
  return tolva::records::new_record<message>().release();
}

TOLVA_API message *message_from_properties(Properties *list) {
  auto msg = tolva::records::new_record<message>();
  tolva::records::read_fields(*msg, list);
  msg->properties = list;
  return msg.release();
}

TOLVA_API message *message_new_from_properties(const Properties *list) {
  if (list == nullptr) {
    return nullptr;
  }
  tolva::records::OwnedProperties copy(properties_clone(list));
  message *msg = message_from_properties(copy.get());
  copy.release();
  return msg;
}

TOLVA_API void message_delete(message *msg) {
  if (msg == nullptr) {
    return;
  }
  if (msg->properties != nullptr) {
    properties_delete(msg->properties);
    rt_free(msg->properties);
    msg->properties = nullptr;
  }
  rt_free(msg);
}

TOLVA_API void message_free_buffer(message *msg) { rt_free(msg); }

TOLVA_API void message_log(const message *) {}
