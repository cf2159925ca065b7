// Card events for C_WaitForSlotEvent. The queue lives beside the slot manager, not in it, so a
// waiting caller never touches a manager that C_Finalize deletes.
#pragma once

#include <functional>

#include <p11-kit/pkcs11.h>

namespace slotEvents {

// At C_Initialize: no event pending, waits allowed.
void open();
// A slot changed; it is reported once, however often it changed before the application asked.
void post(CK_SLOT_ID slotID);
// The oldest pending slot; CKR_NO_EVENT when none and not blocking. A blocking wait sleeps until
// an event or close(), which answers CKR_CRYPTOKI_NOT_INITIALIZED.
CK_RV wait(bool blocking, CK_SLOT_ID* pSlot);
// As wait(), for a module without a monitor thread: the waiter looks at the readers itself,
// `look` posting what it finds; one waiter looks at a time, the others wait for its events. A
// blocking wait looks until an event comes, a poll once (or not at all while another waiter
// looks).
CK_RV waitLooking(bool blocking, CK_SLOT_ID* pSlot, const std::function<void()>& look);
// At C_Finalize: drops pending events and wakes every waiter.
void close();

}  // namespace slotEvents
