/*
 * Checks the message catalogs as a whole and a few records by value. Some tests walk AllMessages
 * and so cover a new catalog as soon as it is listed there. Others pin the numeric codes that
 * peers rely on, the unpacking of a code into its fields, and the counting of argument slots in a
 * text.
 */
#include "clientlib/msgs/catalogs.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "clientlib/msgs/msgdm.h"
#include "clientlib/msgs/msgos.h"
#include "clientlib/msgs/msgscript.h"
#include "clientlib/msgs/msgserver.h"
#include "clientlib/msgs/msgsupp.h"

namespace {

std::string Name(const msgs::CatalogEntry& e) { return std::string(e.catalog) + "::" + e.name; }

TEST(Catalogs, NoTwoMessagesShareAUniqueCode) {
  std::map<int, std::string> seen;
  for (const auto& e : msgs::AllMessages()) {
    // On a clash emplace leaves the earlier entry in place, so it->second names the message that
    // had the code first.
    auto [it, fresh] = seen.emplace(e.id->UniqueCode(), Name(e));
    EXPECT_TRUE(fresh) << Name(e) << " shares unique code " << e.id->UniqueCode() << " with "
                       << it->second;
  }
}

TEST(Catalogs, EveryMessageHasATextAndASeverity) {
  for (const auto& e : msgs::AllMessages()) {
    EXPECT_NE(e.id->fmt, nullptr) << Name(e);
    EXPECT_GE(e.id->Severity(), E_INFO) << Name(e);
    // The count packed into the code must agree with a fresh count of the text.
    EXPECT_EQ(e.id->ArgCount(), ErrorId::CountSlots(e.id->fmt)) << Name(e);
  }
}

// The server's messages that the command runner and the workflow commands
// recognise by (sub-code, unique code).
TEST(Catalogs, ServerMessagesCarryTheCodesPeersUse) {
  struct Case {
    const ErrorId& id;
    int sub;
    int unique;
  } cases[] = {
      {MsgServer::LoginExpired, 312, 7480},   {MsgServer::BadPassword, 21, 7189},
      {MsgServer::BadPassword0, 38, 7206},    {MsgServer::MustSetPassword, 307, 7475},
      {MsgServer::SubmitFailed, 42, 7210},    {MsgDm::NoSuchChange, 26, 6170},
      {MsgDm::WrongClient, 28, 6172},         {MsgServer::NoSubmit, 46, 7214},
      {MsgDm::ReferClient, 100, 6244},        {MsgDm::NoSuchDomain, 34, 6178},
      {MsgDm::OpenedDelete, 71, 6215},        {MsgDm::SyncIntegUpdate, 347, 6491},
      {MsgDm::SyncResolve, 351, 6495},        {MsgDm::ExFILE, 375, 6519},
      {MsgDm::ExOPENCLIENT, 382, 6526},       {MsgDm::OpenCantExists, 294, 6438},
      {MsgDm::OpenXOpenedWarn, 980, 7124},    {MsgDm::ChangeDeleteOpen, 202, 6346},
      {MsgServer::ResolvedSkipped, 130, 7298}, {MsgDm::SyncCantDelete, 343, 6487},
      {MsgDm::ExSTREAM, 508, 6652},           {MsgDm::OpenUpToDate, 293, 6437},
      {MsgDm::OpenBadChange, 290, 6434},      {MsgDm::DomainSave, 226, 6370},
      {MsgDm::DevErr, 903, 7047},             {MsgScript::ScriptRuntimeError, 1, 17409},
      {MsgScript::ExtCodingErr, 8, 17416},    {MsgScript::DevErr, 9, 17417},
      {MsgScript::ExtClientMsg, 10, 17418},   {MsgScript::ExtClientError, 11, 17419},
      {MsgScript::ExtClientPrompt, 12, 17420}, {MsgScript::ExtClientCmdRejected, 13, 17421},
      {MsgScript::ExtClientRuntimeFail, 14, 17422}, {MsgScript::ExtScriptNotInBuild, 19, 17427},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.id.SubCode(), c.sub) << c.id.fmt;
    // The unique code is the subsystem times 1024 plus the sub-code, so LoginExpired gives 7 *
    // 1024 + 312 = 7480.
    EXPECT_EQ(c.id.UniqueCode(), c.unique) << c.id.fmt;
  }
}

TEST(Catalogs, FieldsUnpackFromTheCode) {
  const ErrorId& id = MsgSupp::InvalidDate;
  EXPECT_EQ(id.Severity(), E_FAILED);
  EXPECT_EQ(id.Generic(), 1);
  EXPECT_EQ(id.Subsystem(), 1);
  EXPECT_EQ(id.ArgCount(), 1);
  EXPECT_STREQ(id.fmt, "Invalid date '%date%'.");
  EXPECT_EQ(MsgOs::TooMany.Severity(), E_FATAL);
  EXPECT_EQ(MsgOs::TooMany.Generic(), 33);
  EXPECT_EQ(ErrorId::NullErrorId.code, 0);
}

TEST(Catalogs, SlotsCountAsBindingWalksThem) {
  struct Case {
    const char* text;
    int slots;
  } cases[] = {
      {"plain", 0},
      {"%a% and %b%", 2},
      {"100%% sure %a%", 1},
      {"%'--change (-c)'%: %x%", 1},
      {"%!%[%argc% - no|No] permission", 2},
      {"Wildcards (*, %%%%x, ...) in '%id%'.", 1},
      {"unclosed %name", 0},
      {"%'unclosed literal %a%", 0},
  };
  // A doubled %% is a literal percent sign, so "100%% sure %a%" has one slot. Text in %'...'% is
  // literal and takes none, and an opening without its end adds nothing.
  for (const auto& c : cases) EXPECT_EQ(ErrorId::CountSlots(c.text), c.slots) << c.text;
}

TEST(Catalogs, SeverityBitsAboveFatalReadAsFatal) {
  // With the top four bits set, the raw severity lies above E_FATAL, and it has to be read as
  // E_FATAL and not as an unknown level.
  ErrorId id = {static_cast<int>(0xF0000001u), "x"};
  EXPECT_EQ(id.Severity(), E_FATAL);
}

}  // namespace
