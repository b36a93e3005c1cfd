/*
 * Checks how the server program works out what it is and how it should run: the command-line
 * switch, the identity read from the configuration's self-registration block, the registry entries
 * made from that identity, and the choice of foreign classes to wrap. Registration yields a plain
 * list of entries, and the class search goes through an interface with a fake behind it, so the
 * checks need no real registry. Reading the identity can change the configuration file, which
 * makes the order of the reads matter.
 */
#include "opc_hda/server/module.h"

#include "opc_hda/server/tests/fixture.h"
#include "platform/files.h"

namespace orv::hda::test {
namespace {

TEST(Module, SwitchWords) {
  struct Case {
    const char* line;
    Switch expected;
  };
  // A switch needs a leading dash or slash, is matched without regard to case and may follow other
  // words. The whole word must match, so "-Embeddings" falls back to a normal run just as an empty
  // line does.
  const Case cases[] = {{"-regserver", Switch::RegServer},     {"/RegServer", Switch::RegServer},
                        {"x /UNREGSERVER", Switch::UnregServer}, {"-Service", Switch::Service},
                        {"regserver", Switch::Run},             {"-Embedding", Switch::Embedding},
                        {"/AUTOMATION", Switch::Embedding},     {"-Embeddings", Switch::Run},
                        {"", Switch::Run}};
  for (const Case& c : cases) EXPECT_EQ(ParseSwitch(c.line), c.expected) << c.line;
}

// The block goes in front of the browse element, and the M1 element lets a test see whether the
// items survive a rewrite of the file.
std::string Config(const std::string& block, const std::string& rootAttributes = "") {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<Server" + rootAttributes + ">" + block +
         "<BrowseElement ElementName=\"M1\"/></Server>\r\n";
}
std::string Block(const std::string& appName, const std::string& clsid) {
  return "<SelfRegInfo><VendorName>OPCHDA</VendorName><ApplicationName>" + appName +
         "</ApplicationName><ApplicationDescription>OPC HDA Histavon</ApplicationDescription>"
         "<AppID>{778F4D15-8401-43D8-A88D-FBFD083538B5}</AppID><ClassName>Histavon</ClassName>"
         "<ClassDescription>OPC HDA Histavon</ClassDescription><ClassVersion>1</ClassVersion><CLSID>" +
         clsid + "</CLSID></SelfRegInfo>";
}

TEST(Module, SelfRegistrationBlock) {
  DataFolder folder;
  const auto file = folder.Path() / "Histavon.config.xml";
  const std::string clsid = "{6A5EEDEC-1509-4627-997F-993CCB65AB7F}";

  folder.Write("Histavon.config.xml", Config(Block("", clsid), " AllowEveryoneAccess=\"false\""));
  SelfRegResult r = ReadSelfRegInfo(file);
  ASSERT_TRUE(r.identity);
  EXPECT_EQ(r.identity->applicationName, "Histavon");  // empty: the class name
  // The ProgID is made of vendor, class name and class version, so the application name has no
  // part in it.
  EXPECT_EQ(r.identity->ProgId(), "OPCHDA.Histavon.1");
  EXPECT_FALSE(r.allowEveryone);  // only "true" lets everyone in
  folder.Write("Histavon.config.xml", Config(Block("Velmarin", clsid), " AllowEveryoneAccess=\"TRUE\" ServerWrapper=\"true\""));
  r = ReadSelfRegInfo(file);
  // The attribute value is compared without regard to case.
  EXPECT_TRUE(r.allowEveryone);
  EXPECT_TRUE(r.wrapper);

  folder.Write("Histavon.config.xml", Config(Block("Velmarin", "{00000000-0000-0000-0000-000000000000}")));
  // An all-zero CLSID makes the whole block unusable, and ModuleIdentity then falls back to the
  // built-in identity.
  EXPECT_FALSE(ReadSelfRegInfo(file).identity);
  EXPECT_EQ(ModuleIdentity(file).ProgId(), "HistavonDefault.OpcHdaServer.1");

  // Without a block: built-in identity now, the block added for the next start, items kept.
  folder.Write("Histavon.config.xml", Config(""));
  // This read writes to the file: it still returns no identity, but the block it adds is what the
  // second read finds.
  r = ReadSelfRegInfo(file);
  EXPECT_FALSE(r.identity);
  EXPECT_TRUE(r.blockAdded);
  r = ReadSelfRegInfo(file);
  ASSERT_TRUE(r.identity);
  EXPECT_EQ(r.identity->ProgId(), "HistavonDefault.OpcHdaServer.1");
  // Adding the block must leave the rest of the document in place.
  EXPECT_NE(platform::ReadWholeFile(file)->find("ElementName=\"M1\""), std::string::npos);

  EXPECT_FALSE(ReadSelfRegInfo(folder.Path() / "missing.xml").identity);
}

TEST(Module, RegistryEntries) {
  ServerIdentity id;
  id.vendorName = "OPCHDA";
  id.className = "Histavon";
  id.applicationName = "Velmarin";
  id.classDescription = "OPC HDA Histavon";
  // The last argument chooses between an executable that runs as a service (true) and a DLL loaded
  // into the client (false).
  const auto entries = RegistrationEntries(id, "C:\\HDA\\Histavon.exe", true);
  auto find = [&](const std::string& key, const std::string& name) -> std::string {
    for (const auto& e : entries)
      if (e.key == key && e.name == name) return e.data;
    // A marker that no entry uses, so a missing entry can be told from one whose data is empty.
    return "<none>";
  };
  const std::string clsidKey = "CLSID\\" + id.clsid;
  EXPECT_EQ(find("AppID\\Histavon.exe", "AppID"), id.appId);
  EXPECT_EQ(find("AppID\\" + id.appId, "LocalService"), "Velmarin");
  EXPECT_EQ(find("AppID\\" + id.appId, "ServiceParameters"), "-Service");
  EXPECT_EQ(find(clsidKey + "\\LocalServer32", ""), "C:\\HDA\\Histavon.exe");
  EXPECT_EQ(find(clsidKey + "\\LocalServer32", "ThreadingModel"), "Free");
  EXPECT_EQ(find(clsidKey + "\\ProgID", ""), "OPCHDA.Histavon.1");
  EXPECT_EQ(find("OPCHDA.Histavon\\CurVer", ""), "OPCHDA.Histavon.1");
  EXPECT_EQ(find("OPCHDA.Histavon.1\\CLSID", ""), id.clsid);
  EXPECT_EQ(find("OPCHDA.Histavon.1\\OPC", ""), "<none>");  // no OPC key for the history category
  const auto dll = RegistrationEntries(id, "C:\\HDA\\histavon.dll", false);
  // This depends on the order of the list: in the DLL case the third entry is already a CLSID key.
  EXPECT_EQ(dll[2].key.substr(0, 5), "CLSID");  // no service values
  bool inproc = false;
  for (const auto& e : dll) inproc = inproc || e.key == clsidKey + "\\InprocServer32";
  EXPECT_TRUE(inproc);
}

// Classes of the wrapped category as the registry lists them; a ProgID key for some.
class FakeClassRegistry final : public ClassRegistry {
 public:
  // The test fills both lists; withProgId is searched by exact text, so its strings must be
  // spelled as in classes.
  std::vector<std::string> classes;
  std::vector<std::string> withProgId;
  std::string askedCategory;
  std::vector<std::string> ClassesImplementing(const std::string& categoryId) override {
    // Kept so the test can check which category was asked for.
    askedCategory = categoryId;
    return classes;
  }
  bool HasProgIdKey(const std::string& clsid) override {
    return std::find(withProgId.begin(), withProgId.end(), clsid) != withProgId.end();
  }
};

TEST(Module, WrappedClassesAreThoseWithAProgIdOnceEachWithoutOurOwn) {
  const std::string own = "{6A5EEDEC-1509-4627-997F-993CCB65AB7F}";
  const std::string a = "{11111111-2222-3333-4444-555555555555}";
  const std::string b = "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}";
  const std::string noProgId = "{12345678-1234-1234-1234-123456789ABC}";
  FakeClassRegistry registry;
  registry.classes = {b, "{6a5eedec-1509-4627-997f-993ccb65ab7f}", noProgId, "not a guid",
                      "{00000000-0000-0000-0000-000000000000}", a, "{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}"};
  // Every class but noProgId has a key here, so the other rejected ones must fail for their own
  // reason: own class, malformed, all zero or duplicate.
  registry.withProgId = {b, "{6a5eedec-1509-4627-997f-993ccb65ab7f}", "not a guid",
                         "{00000000-0000-0000-0000-000000000000}", a, "{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}"};
  // Of seven classes two remain, in the order first seen and in lower case. The own class is
  // recognised and the second spelling of b dropped although their letter case differs.
  EXPECT_EQ(WrappedClasses(registry, own),
            (std::vector<std::string>{"{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}", "{11111111-2222-3333-4444-555555555555}"}));
  EXPECT_EQ(registry.askedCategory, "{899A3075-F94E-4695-9DF8-0ED25B02BDBA}");

  registry.classes.clear();
  EXPECT_TRUE(WrappedClasses(registry, own).empty());
}

}  // namespace
}  // namespace orv::hda::test
