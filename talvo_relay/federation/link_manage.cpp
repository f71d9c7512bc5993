// Management requests that arrive on the via link: the management door
// answers each, and the relay signs the answer.
#include "talvo_relay/crypto/base64.h"
#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/federation/circle_grants.h"
#include "talvo_relay/federation/manage_door.h"
#include "talvo_relay/federation/relay_links.h"

namespace talvo_relay {

void RelayLinks::manageSaid(Link& link, const FedJson& message) {
  if (!link.dialled || !(link.isVia || kept(link))) return;
  auto q = message.find("q");
  if (q == message.end() || !(q->is_number_integer() || q->is_number_unsigned())) return;
  // Each answer is a signature over text partly of the other side's making:
  // at most 240 a minute.
  if (!_fed.circleState().manageAnswers.take(_loop.nowMs(), kMinuteMs, grant_limits::kManagePerMinute)) return;
  const FedJson request = message.contains("m") ? message["m"] : FedJson();
  const FedJson answer = _fed.manage().answer(request, _fed.id());
  // The nonce is the other side's choice: the relay's key signs it only in
  // the shape of a nonce, so a peer cannot make it sign text of its own.
  const std::string* n = stringAt(request, "n");
  const std::string nonce = n && isLowerHex(*n, 32) ? *n : std::string();
  FedJson back = FedJson::object();
  back["t"] = "manage-back";
  back["q"] = *q;
  back["a"] = answer;
  back["rkey"] = hexOf(_fed.key());
  back["rsig"] = base64Of(_fed.sign(ManageDoor::answerMessage(answer, nonce, _fed.id())));
  tell(link, back);
}

}  // namespace talvo_relay
