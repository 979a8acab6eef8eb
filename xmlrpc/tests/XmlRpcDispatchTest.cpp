// The frame of the XML-RPC page without a server: reading the call, the
// access rules of every row, the fault codes and texts, the writers, and the
// parameter checks.
#include "database/connection/Records.h"
#include "xmlrpc/XmlRpcMethodTable.h"
#include "xmlrpc/tests/XmlRpcTestCall.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using rpctest::Call;
using rpctest::CallXml;
using rpctest::Compact;
using rpctest::FaultCode;
using rpctest::FaultString;
using rpctest::Strings;

// Both ids are 16 characters long, as is the unregistered id in AccessOfEveryRow, so a refusal
// there comes from the id missing in the session table and not from a different shape.
const std::string kDispatchPlain = "PLAINPLAINPLAINP";
const std::string kDispatchGlobal = "GLOBALGLOBALGLOB";

// A test puts sessions into the table with LogOn, then gives a Call the program, a body and a
// session id. Run hands back the answer's XML, which FaultCode, FaultString and Strings take
// apart; a fault code of -1 means the call was answered. The table is emptied before and after a
// test, so no logon carries over to the next one.
class XmlRpcDispatch : public ::testing::Test {
protected:
    // The program's parts the calls reach, with a session table of this test's own.
    qmtest::TestProgram program_;
    void SetUp() override { program_.Sessions().ClearForTest(); }
    void TearDown() override { program_.Sessions().ClearForTest(); }

    // The flag picks one of two fixed users of domain 3. The plain one gets neither administrator
    // flag, so he is not a domain administrator either. The addresses matter beyond the logon:
    // fault texts name the caller by them, and the tests compare those texts. Calling this again
    // with the same id puts back a session that a Logout has ended.
    void LogOn(const std::string& id, bool global) {
        UserSession user;
        user.userId = global ? 11 : 12;
        user.domainId = 3;
        user.email = global ? "boss@rpc.test" : "ann@rpc.test";
        user.isGlobalAdmin = user.isAdmin = global;
        BrowserSession browser;
        browser.userId = user.userId;
        browser.email = user.email;
        program_.Sessions().Create(id, user, browser);
    }
};

// Read from the published list of rows that a logged-on caller may use
// without being a global administrator.
const std::set<std::string> kLogonOnly = {"EditDomain",
                                          "ListDomains",
                                          "CreateUser",
                                          "EditUser",
                                          "DeleteUser",
                                          "ListUsers",
                                          "CreateAlias",
                                          "EditAlias",
                                          "DeleteAlias",
                                          "ListAliases",
                                          "ListDMSForDomain",
                                          "AddDMSForDomain",
                                          "DeleteDMSForDomain",
                                          "ListUVSForDomain",
                                          "AddUVSForDomain",
                                          "DeleteUVSForDomain",
                                          "GetUserWhitelist",
                                          "GetDomainWhitelist",
                                          "AddToUserWhitelist",
                                          "AddToDomainWhitelist",
                                          "DeleteFromUserWhitelist",
                                          "DeleteFromDomainWhitelist",
                                          "GetUserBlacklist",
                                          "GetDomainBlacklist",
                                          "AddToUserBlacklist",
                                          "AddToDomainBlacklist",
                                          "DeleteFromUserBlacklist",
                                          "DeleteFromDomainBlacklist"};

// The order of the table is itself a rule here: rows 0 to 4 are open to anyone, and from row 5 on
// a logon is needed. A row inserted among the first five, or moved across that border, changes who
// may call it and breaks the index checks.
TEST_F(XmlRpcDispatch, TableRowsAndFlags) {
    // A set drops duplicates, so a name listed twice in kLogonOnly would show up here as a smaller
    // size. The flag checks below build on the set, hence the stop on failure.
    ASSERT_EQ(kLogonOnly.size(), 28u);
    // Three fixed points pin the order: the first row, the last of the 67, and row 42, which
    // AccessOfEveryRow addresses by its number.
    EXPECT_STREQ(xmlrpc::MethodRow(0).name, "ListMethods");
    EXPECT_STREQ(xmlrpc::MethodRow(42).name, "ListFilterExt");
    EXPECT_STREQ(xmlrpc::MethodRow(66).name, "DeleteFromBlacklist");
    std::set<std::string> names;
    for (size_t i = 0; i < xmlrpc::kMethodCount; ++i) {
        const XmlRpcMethodRow& row = xmlrpc::MethodRow(i);
        names.insert(row.name);
        const bool logonOnly = kLogonOnly.count(row.name) != 0;
        // With the next line this splits the 67 rows into 5 open ones, 28 for any logged-on caller
        // and 34 for global administrators. A new row from index 5 on is expected to be for global
        // administrators unless its name is added to kLogonOnly.
        EXPECT_EQ(row.needsLogon, i >= 5) << row.name;
        EXPECT_EQ(row.needsGlobalAdmin, i >= 5 && !logonOnly) << row.name;
        // Help and example texts follow their published forms.
        EXPECT_EQ(std::string(row.help).rfind(std::string(row.name) + " - ", 0), 0u) << row.name;
        // Searching backwards from position 0 can match at the start alone, so a result of 0 means
        // that the text begins with the row's own name.
        EXPECT_EQ(std::string(row.example).rfind("Example: " + std::string(row.name), 0), 0u) << row.name;
        EXPECT_NE(std::string(row.signature).find(','), std::string::npos) << row.name;
    }
    // Two rows of the same name would collapse in the set and leave it smaller than the table.
    EXPECT_EQ(names.size(), xmlrpc::kMethodCount);
}

// Every row x anonymous, plain user, global administrator: fault 2 exactly
// where the rules say.
TEST_F(XmlRpcDispatch, AccessOfEveryRow) {
    // Refusals are counted per kind of caller, so that the totals at the end also catch a mistake
    // in the rule the loop itself computes.
    int denied[3] = {0, 0, 0};
    for (size_t i = 0; i < xmlrpc::kMethodCount; ++i) {
        const std::string name = xmlrpc::MethodRow(i).name;
        for (int who = 0; who < 3; ++who) {
            // The sessions are rebuilt for each call because the open rows include Logout, which
            // ends the session of its caller. Without this the rows after it would be refused as
            // not logged on.
            program_.Sessions().ClearForTest();
            LogOn(kDispatchPlain, false);
            LogOn(kDispatchGlobal, true);
            // The anonymous caller sends an id too, one that no session has. An unknown id must
            // count the same as no logon.
            const std::string id = who == 0 ? "NOBODYNOBODYNOBO" : who == 1 ? kDispatchPlain : kDispatchGlobal;
            const bool needsLogon = i >= 5;
            const bool needsGlobal = needsLogon && !kLogonOnly.count(name);
            const bool refused = (who == 0 && needsLogon) || (who == 1 && needsGlobal);
            if (refused) ++denied[who];
            // An entity handler needs a database: its own tests cover it.
            const bool entity = i >= 5 && i != 42;
            // Refused calls are run for all rows, since the access check stops them before a
            // handler. Of the permitted ones, the open rows and row 42 run. That makes 67 calls
            // for the anonymous caller, 39 for the plain user (34 refused and 5 open) and 6 for
            // the administrator.
            if (!refused && entity) continue;
            Call call(program_.Get(), CallXml("quillmere." + name), id);
            const std::string answer = call.Run();
            // The comparison is with fault 2 and not with success, because the calls carry no
            // parameters. MethodSignature, for one, is let in and then answers fault 1.
            EXPECT_EQ(FaultCode(answer) == 2, refused) << name << " caller " << who << ": " << answer;
            if (refused && who == 0) EXPECT_EQ(FaultString(answer), "Logon required for function " + name);
            if (refused && who == 1)
                EXPECT_EQ(
                    FaultString(answer).rfind("Caller 'ann@rpc.test' is not a global administrator. Request= ", 0), 0u)
                    << answer;
        }
    }
    // 67 rows less the 5 open ones gives 62 for the anonymous caller. Taking off the 28 in
    // kLogonOnly leaves 34 for the plain user.
    EXPECT_EQ(denied[0], 62);
    EXPECT_EQ(denied[1], 34);
    EXPECT_EQ(denied[2], 0);
}

// The cases fix the order of the checks. A wrong prefix is fault 6 even for an administrator. An
// unknown name is fault 3 for him but fault 2 for anybody else, so other callers can't tell a
// missing name from a forbidden one. A hidden name gets an administrator as far as the handler,
// whose own faults 1 and 11 show that it was found.
TEST_F(XmlRpcDispatch, NamesAndPrefixes) {
    LogOn(kDispatchPlain, false);
    LogOn(kDispatchGlobal, true);
    struct Case {
        std::string method;
        std::string session;
        int fault; // -1: answered
    };
    for (const Case& c : {
             Case{"quillmere.ListMethods", "", -1},
             Case{"ListMethods", "", -1},
             // The prefix is compared with case; a table name too.
             Case{"Quillmere.ListMethods", kDispatchGlobal, 6},
             Case{"system.listMethods", kDispatchGlobal, 6},
             Case{"listmethods", kDispatchGlobal, 3},
             Case{"listmethods", kDispatchPlain, 2},
             Case{"listmethods", "", 2},
             // Hidden names, without regard to case, for global callers only.
             Case{"execsql", kDispatchGlobal, 1},
             Case{"quillmere.FIXUPDATES", kDispatchGlobal, 11},
             Case{"ExecSQL", kDispatchPlain, 2},
             Case{"quillmere.a.b", kDispatchGlobal, 3},
         }) {
        Call call(program_.Get(), CallXml(c.method), c.session);
        EXPECT_EQ(FaultCode(call.Run()), c.fault) << c.method << " " << call.answer;
    }
    // The text before "failed" repeats the name as the caller spelled it, while the rest is the
    // handler's own wording.
    Call hidden(program_.Get(), CallXml("batvsign"), kDispatchGlobal);
    EXPECT_EQ(FaultString(hidden.Run()), "batvsign failed: BATVSign requires the From address");
    // The name in the parentheses has lost its prefix: quillmere.Nothing is reported as Nothing.
    Call unknown(program_.Get(), CallXml("quillmere.Nothing"), kDispatchGlobal);
    EXPECT_EQ(FaultString(unknown.Run()), "XML-RPC request must contain a valid MethodName (Nothing)");
    // That fault is not logged.
    EXPECT_EQ(unknown.Log().find("valid MethodName"), std::string::npos) << unknown.Log();
}

// These calls have no session, so MethodSignature serves as the probe: it is open to anyone and
// its answer shows what was read. Fault 1 means a wrong number of parameters, fault 3 a single one
// whose text is no method name, and "none" as the first string that the name Logout arrived whole.
// ListFilterExt at the top level gives fault 2, which proves that its name was read and reached
// the access check.
TEST_F(XmlRpcDispatch, ReadingTheCall) {
    const std::string sig = "<methodName>MethodSignature</methodName>";
    struct Case {
        std::string body;
        int fault;
        std::string firstString; // of the answer, when answered
    };
    for (const Case& c : {
             Case{"", 6, ""},
             Case{"this is not XML", 6, ""},
             Case{"<methodCall><methodName>ListMethods</methodName>", 6, ""},
             Case{"<methodCall></methodCall>", 6, ""},
             Case{"<methodCall><methodName></methodName></methodCall>", 6, ""},
             // methodName at the top level, without methodCall.
             Case{"<methodName>ListFilterExt</methodName>", 2, ""},
             Case{"<methodName>ListMethods</methodName>", -1, "quillmere.ListMethods"},
             // params before methodName are not read: no parameter.
             Case{"<methodCall><params><param><value>Logon</value></param></params>" + sig + "</methodCall>", 1, ""},
             // An int arrives as an empty text, an unnamed value as its text.
             Case{"<methodCall>" + sig + "<params><param><value><int>5</int></value></param></params></methodCall>", 3,
                  ""},
             Case{"<methodCall>" + sig + "<params><param><value>Logout</value></param></params></methodCall>", -1,
                  "none"},
             Case{"<methodCall>" + sig +
                      "<params><param><value><STRING>Logout</STRING></value></param></params>"
                      "</methodCall>",
                  -1, "none"},
             // A param without value still counts.
             Case{"<methodCall>" + sig + "<params><param/><param><value>Logout</value></param></params></methodCall>",
                  1, ""},
         }) {
        Call call(program_.Get(), c.body);
        const std::string answer = call.Run();
        EXPECT_EQ(FaultCode(answer), c.fault) << c.body << "\n" << answer;
        if (c.fault == -1) {
            // Strings may be empty for an answer of another shape, so this has to stop the test
            // before the first element is read.
            ASSERT_FALSE(Strings(answer).empty()) << answer;
            EXPECT_EQ(Strings(answer)[0], c.firstString) << answer;
        }
        // The gap between "for" and the full stop is where the caller's address goes, and it is
        // empty because nobody is logged on. UnreadBodyGetsTheLimitFault shows the same text with
        // an address in it.
        if (c.fault == 6)
            EXPECT_EQ(FaultString(answer).rfind("Invalid XML-RPC request for . Request= ", 0), 0u) << answer;
    }
    Call intParam(program_.Get(),
                  "<methodCall>" + sig + "<params><param><value><int>5</int></value></param></params></methodCall>");
    // The empty parentheses show that the 5 was lost in reading, although the parameter itself was
    // counted: with none at all the fault would be 1.
    EXPECT_EQ(FaultString(intParam.Run()), "MethodSignature failed: Invalid Method Name ()");
}

// Only a POST of an XML document runs a method.
TEST_F(XmlRpcDispatch, CrossSiteRequestsRunNothing) {
    // Logout is the probe because it leaves a visible trace: if the call ran, the session is gone.
    // The type is compared without regard to case and a charset after it does no harm, but a GET
    // is refused even with an XML type.
    LogOn(kDispatchGlobal, true);
    struct Case {
        std::string method;
        std::string type;
        int fault;
    };
    for (const Case& c :
         {Case{"POST", "text/xml", -1}, Case{"POST", "application/xml; charset=utf-8", -1},
          Case{"POST", "TEXT/XML", -1}, Case{"POST", "text/plain", 6},
          Case{"POST", "application/x-www-form-urlencoded", 6}, Case{"POST", "", 6}, Case{"GET", "text/xml", 6}}) {
        Call call(program_.Get(), CallXml("Logout"), kDispatchGlobal, nullptr, c.type, c.method);
        EXPECT_EQ(FaultCode(call.Run()), c.fault) << c.method << " " << c.type;
        // Checking the session as well as the fault proves that a refused request had no effect,
        // not merely that its answer was an error.
        EXPECT_EQ(program_.Sessions().IsLive(kDispatchGlobal), c.fault != -1) << c.method << " " << c.type;
        // The accepted cases have just ended the session. It is put back so that the next case
        // starts logged on and its check can tell a refusal from a leftover.
        LogOn(kDispatchGlobal, true);
    }
}

// Faults 2 and 6 repeat the body to the client, but the log masks every
// parameter's value.
TEST_F(XmlRpcDispatch, LogsMaskParameterValues) {
    // The three bodies cover both faults: CreateDomain is refused to a plain user with fault 2,
    // while the capital Q in the prefix and the unknown prefix of an unfinished document give
    // fault 6. The last one also shows that masking must cope with params that are never closed.
    LogOn(kDispatchPlain, false);
    for (const std::string& body :
         {CallXml("CreateDomain", {"s3cret-value"}), CallXml("Quillmere.Logon", {"a@b.c", "s3cret-value"}),
          std::string("<methodCall><methodName>x.y</methodName><params><param><value>s3cret-value")}) {
        Call call(program_.Get(), body, kDispatchPlain);
        const std::string answer = call.Run();
        const int fault = FaultCode(answer);
        EXPECT_TRUE(fault == 2 || fault == 6) << answer;
        EXPECT_NE(answer.find("s3cret-value"), std::string::npos) << answer;
        EXPECT_EQ(call.Log().find("s3cret-value"), std::string::npos) << call.Log();
        // Without this the check before it would also pass on a log that left the request out
        // altogether.
        EXPECT_NE(call.Log().find("Request= "), std::string::npos) << call.Log();
    }
    // A body without markup has no parameters to pick out, so it is masked as a whole.
    EXPECT_EQ(CXmlRpc::MaskedBody("username=a&password=b"), "***");
    // All that stands between the params tags becomes a single mask, nested tags included, while
    // the text outside stays readable in the log.
    EXPECT_EQ(CXmlRpc::MaskedBody("<a><params><param>x</param></params></a>"), "<a><params>***</params></a>");
}

// The calls in the table are anonymous, as the methods asked for are open. "other.CreateUser"
// gives the same signature as "CreateUser", so a foreign prefix is tolerated in the parameter,
// though NamesAndPrefixes shows it refused in the called name. Hidden methods are reported as
// invalid names, so help does not reveal them.
TEST_F(XmlRpcDispatch, MetaMethods) {
    struct Case {
        std::vector<std::string> params;
        std::string method;
        int fault;
        std::vector<std::string> strings; // of the answer (the fault text for a fault)
    };
    // One piece of a signature can hold alternatives divided by a bar. The answer returns the
    // pieces as separate strings, after one for the parameters' lead and one for the type that
    // follows it.
    const std::string editDms = "[string | string string string]";
    for (const Case& c : {
             Case{{"EditDMS"},
                  "MethodSignature",
                  -1,
                  {"none", "string", "[string string]", "[string string]", "[string]", "[string string]", editDms}},
             Case{{"CreateUser"},
                  "MethodSignature",
                  -1,
                  {"none", "string", "[string]", "[string string]", "[string string]", "[string string]"}},
             Case{{"other.CreateUser"},
                  "MethodSignature",
                  -1,
                  {"none", "string", "[string]", "[string string]", "[string string]", "[string string]"}},
             Case{{"Logout"}, "MethodHelp", -1, {"Logout - closes an established session", "Example: Logout"}},
             Case{{"a", "b"},
                  "MethodHelp",
                  1,
                  {"MethodHelp failed: MethodHelp - expects method, returns a short description of the method"}},
             Case{{},
                  "MethodSignature",
                  1,
                  {"MethodSignature failed: MethodSignature - expects method, provides the return type and the type "
                   "of any parameters"}},
             Case{{"ExecSQL"}, "MethodHelp", 3, {"MethodHelp failed: Invalid Method Name (ExecSQL)"}},
             Case{{"BATVSign"}, "MethodSignature", 3, {"MethodSignature failed: Invalid Method Name (BATVSign)"}},
             Case{{"x"}, "Logon", 1, {"Logon failed: Logon - expects a username and password to start a session"}},
             // The password's length is checked before any credential check.
             Case{{"a@b.c", std::string(33, 'p')}, "Logon", 8, {"Logon failed: Password has invalid length (33)"}},
             Case{{std::string(257, 'a'), "pw"}, "Logon", 8, {"Logon failed: EMail has invalid length (257)"}},
             Case{{}, "Logout", -1, {}},
         }) {
        Call call(program_.Get(), CallXml(c.method, c.params));
        const std::string answer = call.Run();
        // The two branches read the same strings differently, as a list or as a fault text, so a
        // wrong code must end the test here.
        ASSERT_EQ(FaultCode(answer), c.fault) << c.method << "\n" << answer;
        if (c.fault == -1)
            EXPECT_EQ(Strings(answer), c.strings) << c.method;
        else
            EXPECT_EQ(FaultString(answer), c.strings[0]);
    }
    // The surplus parameter is ignored, unlike in MethodHelp and MethodSignature, where a wrong
    // count is fault 1.
    Call list(program_.Get(), CallXml("ListMethods", {"ignored"}));
    const std::vector<std::string> names = Strings(list.Run());
    ASSERT_EQ(names.size(), 67u);
    EXPECT_EQ(names.front(), "quillmere.ListMethods");
    EXPECT_EQ(names.back(), "quillmere.DeleteFromBlacklist");
    // A list answer writes no success line of its own.
    EXPECT_EQ(list.Log().find("ListMethods success"), std::string::npos) << list.Log();
    EXPECT_NE(list.Log().find("Returned method list"), std::string::npos) << list.Log();

    // ListFilterExt is for global administrators, so it needs this session. The Logout further
    // down then ends it, and the last call repeats ListFilterExt with the same id to show that it
    // is now refused with fault 2.
    LogOn(kDispatchGlobal, true);
    Call extensions(program_.Get(), CallXml("ListFilterExt"), kDispatchGlobal);
    const std::vector<std::string> ext = Strings(extensions.Run());
    // The order is compared too, so an extension that is added or moved has to be changed here as
    // well.
    EXPECT_EQ(ext, (std::vector<std::string>{"docx", "docm", "doc", "xlsx", "xlsb", "xlsm", "xls",  "pptx",
                                             "pptm", "ppt",  "pdf", "rtf",  "wri",  "htm",  "html", "xml",
                                             "bat",  "faq",  "ini", "log",  "sig",  "txt",  "text"}));
    Call logout(program_.Get(), CallXml("Logout"), kDispatchGlobal);
    EXPECT_NE(Compact(logout.Run()).find("<params><param><value><int>0</int></value></param></params>"),
              std::string::npos)
        << logout.answer;
    EXPECT_NE(logout.Log().find("Logout success"), std::string::npos);
    EXPECT_FALSE(program_.Sessions().IsLive(kDispatchGlobal));
    Call after(program_.Get(), CallXml("ListFilterExt"), kDispatchGlobal);
    EXPECT_EQ(FaultCode(after.Run()), 2);
}

// Answers are compared as whole compact texts, so the order of the members counts as part of the
// interface. A new member in AddDomainStruct or AddMailServerStruct makes this fail even where
// clients would not mind.
TEST_F(XmlRpcDispatch, Writers) {
    CXmlDocument fault;
    CXmlRpc::WriteFault(fault, "a < b & c", 8);
    EXPECT_EQ(Compact(fault.GetDocumentText()),
              "<methodResponse><fault><value><struct><member><name>faultCode</name><value><int>8</int></value>"
              "</member><member><name>faultString</name><value><string>a &lt; b &amp; c</string></value></member>"
              "</struct></value></fault></methodResponse>");

    // The page object needs a request to be built on, but none is run here. It is used for the
    // members it collects and, further down, for the request's log.
    webtest::TestRequest r("POST", "view=xmlrpc");
    CXmlRpc page(r.data);
    CXmlDocument list;
    CXmlRpc::WriteArrayStart(list);
    DomainRecord domain;
    // This id is beyond the 4294967295 that 32 bits can hold, so it would come out wrong if it
    // were narrowed on the way to the text.
    domain.id = 5000000000;
    domain.Name = "rpc.test";
    domain.users = 3;
    domain.maxusers = -1;
    domain.nouvs = 1;
    // Adding a record collects its members in m_members, and WriteStructValue then turns them into
    // one struct. The list is emptied by hand between records so that the mail server's struct
    // does not begin with the domain's members.
    page.AddDomainStruct(domain);
    page.WriteStructValue(list);
    page.m_members.clear();
    MailServerRecord server;
    server.id = 7;
    server.Name = "mx";
    server.Server = "10.0.0.1";
    server.smtpport = 2525;
    server.requireauth = 0;
    // The logon name is set so that its absence can be seen: the expected struct tells whether the
    // server requires authentication but does not contain "relay".
    server.AuthLogon = "relay";
    page.AddMailServerStruct(server);
    page.WriteStructValue(list);
    page.m_members.clear();
    page.WriteStructValue(list); // no members: nothing
    const std::string text = Compact(list.GetDocumentText());
    EXPECT_EQ(text,
              "<methodResponse><params><param><value><array><data>"
              "<value><struct><member><name>Id</name><value><string>5000000000</string></value></member>"
              "<member><name>Name</name><value><string>rpc.test</string></value></member>"
              "<member><name>NumberOfUsers</name><value><string>3</string></value></member>"
              "<member><name>MaxUsers</name><value><string>-1</string></value></member>"
              "<member><name>NoUvs</name><value><string>1</string></value></member></struct></value>"
              "<value><struct><member><name>Id</name><value><string>7</string></value></member>"
              "<member><name>Name</name><value><string>mx</string></value></member>"
              "<member><name>Host</name><value><string>10.0.0.1</string></value></member>"
              "<member><name>Port</name><value><string>2525</string></value></member>"
              "<member><name>RequireSMTPAuth</name><value><string>0</string></value></member>"
              "<member><name>Default</name><value><string>0</string></value></member></struct></value>"
              "</data></array></value></param></params></methodResponse>");

    // An array without entries keeps its data element, so a client finds the same structure as in
    // a filled list.
    CXmlDocument empty;
    CXmlRpc::WriteArrayStart(empty);
    EXPECT_EQ(Compact(empty.GetDocumentText()),
              "<methodResponse><params><param><value><array><data/></array></value></param></params>"
              "</methodResponse>");

    CXmlDocument values;
    // WriteValue adds to the place where the document stands, so an outer element is made and
    // entered first. Otherwise the values would have no common parent.
    values.SetDocument("<v></v>");
    values.FindElement("v");
    values.EnterElement();
    for (int type : {0, 1, 2, 3, 5, 6, 7, 8}) CXmlRpc::WriteValue(type, values, "t");
    // An unknown type still writes a value element, but an empty one: the text "t" is dropped and
    // the problem goes to the log passed as the last argument.
    CXmlRpc::WriteValue(9, values, "t", &r.log);
    EXPECT_EQ(Compact(values.GetDocumentText()),
              "<v><value><invalid>t</invalid></value><value><boolean>t</boolean></value><value><int>t</int></value>"
              "<value><double>t</double></value><value><dateTime.iso8601>t</dateTime.iso8601></value>"
              "<value><base64>t</base64></value><value><array><data>t</data></array></value>"
              "<value><struct>t</struct></value><value/></v>");
    EXPECT_NE(r.log.GetText().find("Unknown param type."), std::string::npos);
}

// Each limit is tried at its last permitted length and, for the first three kinds, one byte beyond
// it: 256 for an address, 32 for a password and 9 for a search scope. An empty base DN passes, so
// being empty is not an error for that kind.
TEST_F(XmlRpcDispatch, CheckParamCountsBytes) {
    webtest::TestRequest r("POST", "view=xmlrpc");
    CXmlRpc page(r.data);
    struct Case {
        int kind;
        size_t length;
        bool passes;
        std::string error;
    };
    for (const Case& c :
         {Case{kParamEmail, 256, true, ""}, Case{kParamEmail, 257, false, "EMail has invalid length (257)"},
          Case{kParamPassword, 32, true, ""}, Case{kParamPassword, 33, false, "Password has invalid length (33)"},
          Case{kParamSearchScope, 9, true, ""},
          Case{kParamSearchScope, 10, false, "Search Scope has invalid length (10)"},
          Case{kParamBaseDn, 0, true, ""}}) {
        // One page serves all the cases, so the error of the previous one must be cleared or a
        // passing case would seem to have failed.
        page.m_errorKind = 0;
        page.m_errorText.clear();
        XmlRpcParam param;
        // Two-byte characters: the limit is in bytes.
        param.text = CStr(std::string(c.length % 2, 'x') + [&] {
            std::string s;
            // For 257 bytes this adds 128 characters of two bytes to the single x, 129 characters
            // in all. A check that counted characters would let that through.
            for (size_t i = 0; i < c.length / 2; ++i) s += "\xC3\xA9";
            return s;
        }());
        // The starting text tells a result that was left alone from one that was emptied. On
        // failure the output must not be touched.
        std::string out = "unchanged";
        EXPECT_EQ(page.CheckParam(param, c.kind, out), c.passes) << c.kind << " " << c.length;
        EXPECT_EQ(page.m_errorKind, c.passes ? 0 : 8);
        EXPECT_EQ(std::string(page.m_errorText), c.error);
        EXPECT_EQ(out, c.passes ? std::string(param.text) : "unchanged");
    }
}

// The address is split at its first at sign, so "a@b@c" gives "a" and "b@c". An empty mailbox is
// accepted but an empty domain is not.
TEST_F(XmlRpcDispatch, SplitEmailTrimsAndLowerCases) {
    webtest::TestRequest r("POST", "view=xmlrpc");
    CXmlRpc page(r.data);
    struct Case {
        std::string address;
        bool passes;
        std::string changed, mailbox, domain;
    };
    for (const Case& c : {Case{"  Ann.Lee@RPC.Test \t", true, "ann.lee@rpc.test", "ann.lee", "rpc.test"},
                          Case{"@x", true, "@x", "", "x"}, Case{"a@b@c", true, "a@b@c", "a", "b@c"},
                          Case{"no-at-sign", false, "no-at-sign", "", ""}, Case{" Ann@ ", false, "ann@", "", ""},
                          Case{"", false, "", "", ""}}) {
        page.m_errorKind = 0;
        page.m_errorText.clear();
        CStr address(c.address);
        // A fresh record for each case keeps the parts of an earlier address from standing in for
        // ones that were not set.
        UserRecord record;
        EXPECT_EQ(page.SplitEmail(address, record), c.passes) << c.address;
        // The address is trimmed and lowercased in place even when the split fails: " Ann@ " comes
        // back as "ann@". The record stays empty in that case, without the mailbox that was found.
        EXPECT_EQ(std::string(address), c.changed);
        EXPECT_EQ(record.Mailbox, c.mailbox);
        EXPECT_EQ(record.DomainName, c.domain);
        EXPECT_EQ(page.m_errorKind, c.passes ? 0 : 8);
        EXPECT_EQ(std::string(page.m_errorText), c.passes ? "" : "Email Has Invalid Format");
    }
}

} // namespace

namespace {

// A call whose document is not well-formed never reaches a handler or an
// access check: fault 6, from the plain user and the global administrator
// alike.
TEST_F(XmlRpcDispatch, IllFormedTextIsRefusedBeforeAnyHandler) {
    LogOn(kDispatchPlain, false);
    LogOn(kDispatchGlobal, true);
    // CreateUser is open to any logged-on caller and MethodHelp to anybody, so neither body could
    // be stopped by the access check. Fault 6 therefore shows that the reading itself refused the
    // text.
    const std::string user = "<methodCall><methodName>CreateUser</methodName><params><param><value><string>";
    const std::string end = "</string></value></param></params></methodCall>";
    for (const std::string& body : {
             // The literal is split because a hexadecimal escape takes in all the hex digits that
             // follow, and the letters of "bad" are such digits.
             user + "\xFF\xFE\xC0\xAF" + "bad@rpc.test" + end,
             user + "\xE9t\xE9@rpc.test" + end, // Latin-1
             user + "a&x;@rpc.test" + end,
             user + "a&b@rpc.test" + end,
             user + "a&#0;@rpc.test" + end,
             // What XML forbids in a call of a method anyone may call.
             CallXml("MethodHelp", {std::string("AddUser\0", 8)}),
             CallXml("MethodHelp", {"Add\x01User"}),
             CallXml("MethodHelp", {"AddUser&#x1F;"}),
             CallXml("MethodHelp", {"AddUser\xEF\xBF\xBF"}),
             CallXml("MethodHelp", {"AddUser]]>"}),
         }) {
        for (const std::string& session : {kDispatchPlain, kDispatchGlobal}) {
            Call call(program_.Get(), body, session);
            const std::string answer = call.Run();
            EXPECT_EQ(FaultCode(answer), 6) << body << "\n" << answer;
            // The answer itself is a sound document, whatever the call held.
            CXmlDocument check;
            // The fault repeats part of the refused body, so bytes copied over as they are would
            // make the answer unreadable too.
            EXPECT_TRUE(check.SetDocument(answer)) << answer << "\n" << check.GetResultText();
        }
    }
    // A call written soundly gets past the reading to the access check.
    Call sound(program_.Get(), CallXml("CreateDomain", {"a&amp;b.test"}), kDispatchPlain);
    // The ampersand is written as an entity here, so the document is read. CreateDomain is for
    // global administrators, and fault 2 for the plain user shows that the call got that far.
    EXPECT_EQ(FaultCode(sound.Run()), 2) << sound.answer;
}

// A fault names the problem and at most a short excerpt of the call.
TEST_F(XmlRpcDispatch, FaultsEchoOnlyAnExcerpt) {
    // Each of the three cases sends about 40000 bytes, by way of the access refusal, an unclosed
    // document and plain text without a session. The bounds below are far smaller than that, so
    // neither the answer nor the log can be holding the whole body.
    LogOn(kDispatchPlain, false);
    // Large enough to be cut, small enough for the body store's memory.
    const std::string big(40000, 'x');
    struct Case {
        std::string body;
        std::string session;
        int fault;
    };
    for (const Case& c : {
             Case{CallXml("CreateDomain", {big}), kDispatchPlain, 2},
             Case{"<methodCall><methodName>x.y</methodName>" + big, kDispatchPlain, 6},
             Case{big, "", 6},
         }) {
        Call call(program_.Get(), c.body, c.session);
        const std::string answer = call.Run();
        EXPECT_EQ(FaultCode(answer), c.fault);
        EXPECT_LT(answer.size(), 2048u) << answer.substr(0, 200);
        EXPECT_LT(call.Log().size(), 4096u);
        const std::string text = FaultString(answer);
        EXPECT_EQ(text.substr(text.size() - 3), "...") << text;
    }
    EXPECT_EQ(CXmlRpc::Excerpt("short"), "short");
    // A text of exactly the limit is returned whole. The dots appear from one byte more, and they
    // are added on top of the limit.
    EXPECT_EQ(CXmlRpc::Excerpt(std::string(CXmlRpc::kExcerptBytes, 'a')), std::string(CXmlRpc::kExcerptBytes, 'a'));
    EXPECT_EQ(CXmlRpc::Excerpt(std::string(CXmlRpc::kExcerptBytes + 1, 'a')),
              std::string(CXmlRpc::kExcerptBytes, 'a') + "...");
    // A character cut at the end, bytes that are no UTF-8 and control bytes
    // do not reach the answer.
    EXPECT_EQ(CXmlRpc::Excerpt(std::string(CXmlRpc::kExcerptBytes - 1, 'a') + "\xE2\x82\xAC"),
              std::string(CXmlRpc::kExcerptBytes - 1, 'a') + "...");
    // The byte that is no UTF-8 vanishes, the control byte becomes a question mark and the tab
    // stays. The literal is in pieces because b and c would otherwise be read as part of the
    // hexadecimal escapes before them.
    EXPECT_EQ(CXmlRpc::Excerpt("a\xFF" "b\x01" "c\td"), "ab?c\td");
}

// A call over its limit arrives without its body (the server read none of
// it) and is answered with fault 10 at once.
TEST_F(XmlRpcDispatch, UnreadBodyGetsTheLimitFault) {
    LogOn(kDispatchPlain, false);
    Call call(program_.Get(), "", kDispatchPlain);
    // The flag and the length are set by hand before Run, in place of the server. An empty body
    // alone would give fault 6, as ReadingTheCall shows, so the flag has to be looked at before
    // the body is read as XML.
    call.request.http.flags |= HttpRequest::kBodyNotRead;
    SetField(call.request.http.contentLength, "52428800");
    const std::string answer = call.Run();
    EXPECT_EQ(FaultCode(answer), 10) << answer;
    // The size comes from the announced content length, since there is no body to measure. The
    // caller's address is known already, so the session is looked up even for a call that is
    // turned away like this.
    EXPECT_EQ(FaultString(answer), "Invalid XML-RPC request for ann@rpc.test. Request of 52428800 bytes is too large");
}

} // namespace
