// The client's calls to the service: each method's name and signatures as
// the code generated from the interface's XML describes them, a call
// bounded by the one timeout, and what a failed call reports.
#ifndef ZEL_SIM_CLIENT_CALL_H
#define ZEL_SIM_CLIENT_CALL_H

#include "client_state.h"

#include <initializer_list>

namespace zel_sim {
namespace client {

// The Platform interface's methods that the client calls.
enum class Method { init, get_all, get, subscribe, unsubscribe, setup, release, cancel_release };

// A method call to the service on @link, with @args (floating or NULL for
// none) checked against the method's in-arguments.
zel::GObjectPtr<GDBusMessage> method_call (const Link &link, Method method, GVariant *args);

// The tuple of @args: what a method call or a signal carries.
GVariant *tuple (std::initializer_list<GVariant *> args);

// Calls @method with @args (floating or NULL for none) and returns its
// reply's body, of the method's out-arguments' type; NULL with @error set
// if the call fails, the service does not answer within the timeout
// (connecting included), or it answers with another type.  @owner, if
// not NULL, learns which service answered.
zel::GVariantPtr call (Method method, GVariant *args, std::string *owner, GError **error);

// Reads the reply to an asynchronous method_call(): its body if it is of
// the method's out-arguments' type, else NULL; @sender learns who sent it
// (NULL on a peer connection).
zel::GVariantPtr reply_body (Method method, GDBusMessage *reply, const gchar **sender);

// Fire and forget, from any thread; never starts a service.
void send_no_reply (Method method, GVariant *args);

// An initialisation that found no service, kept for the call its thread
// makes next (see call()).
void keep_unanswered_init (zel::GErrorPtr error);

}  // namespace client
}  // namespace zel_sim

#endif  // ZEL_SIM_CLIENT_CALL_H
