// Editing the user's configuration file in place: what changes, what stays (comments, order, other
// sections), and that the result reads back as meant.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "ClientConfig.h"
#include "ConfigWriter.h"
#include "TestSupport.h"

namespace qm::test {
namespace {

// A file as a person keeps it: comments everywhere, an LDIF tree, an LDAP tree and connections.
const char* kKept =
    "# my directories\n"
    "[tree HOME]   ; the lab\n"
    "source = home.ldif\n"
    "\n"
    "[tree CORP]\n"
    "; the company's server\n"
    "source = ldaps://old.example.com   ; moved next year\n"
    "bind_dn = cn=me,dc=example,dc=com\n"
    "timeout = 20\n"
    "\n"
    "[connection]\n"
    "tree = HOME\n"
    "primary = yes\n"
    "[connection]   # corp\n"
    "tree = CORP\n";

// Turns text into a config for the checks that follow. The expectation is not fatal, so after a
// failed parse the caller still gets whatever the parser had filled in. The message prints the
// whole text, since the parser's error alone would not show what the writer produced.
ClientConfig Parse(const std::string& text) {
  ClientConfig config;
  std::string error;
  EXPECT_EQ(ParseClientConfig(text, "client.ini", "/x", config, error), kOk) << error << "\n"
                                                                            << text;
  return config;
}

// Each case runs one edit on kKept and compares the whole output byte for byte, so a lost comment,
// a moved section or a stray blank line fails it just as a wrong value does.
TEST(ConfigWriter, EditsATreeInPlaceAndKeepsTheRest) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas below can capture nothing: each one spells out its
    // tree and its keys itself.
    std::string (*edit)(std::string_view);
    std::string expected;
  } cases[] = {
      {"a key rewritten where it stands, its comment kept; a new key after the last",
       [](std::string_view t) {
         // CORP already has "source", so only the value changes and the blanks and comment behind
         // it stay. It has no "password", so that line goes in after "timeout = 20" and before the
         // blank line that sets the section off from [connection].
         return SetTreeSection(t, "CORP",
                               {{"source", "ldaps://new.example.com"}, {"password", "keyring"}});
       },
       "# my directories\n[tree HOME]   ; the lab\nsource = home.ldif\n\n[tree CORP]\n"
       "; the company's server\nsource = ldaps://new.example.com   ; moved next year\n"
       "bind_dn = cn=me,dc=example,dc=com\ntimeout = 20\npassword = keyring\n\n"
       "[connection]\ntree = HOME\nprimary = yes\n[connection]   # corp\ntree = CORP\n"},
      {"an emptied key goes; keys not named stay",
       [](std::string_view t) { return SetTreeSection(t, "CORP", {{"bind_dn", ""}}); },
       "# my directories\n[tree HOME]   ; the lab\nsource = home.ldif\n\n[tree CORP]\n"
       "; the company's server\nsource = ldaps://old.example.com   ; moved next year\n"
       "timeout = 20\n\n"
       "[connection]\ntree = HOME\nprimary = yes\n[connection]   # corp\ntree = CORP\n"},
      {"a new tree at the end, with a connection that is not primary",
       [](std::string_view t) {
         // No section is named LAB, so one is appended together with its own [connection]. HOME's
         // connection is already primary, so the new one gets no "primary" line.
         return SetTreeSection(t, "LAB", {{"source", "ldap://lab:389"}, {"starttls", "yes"}});
       },
       std::string(kKept) +
           "\n[tree LAB]\nsource = ldap://lab:389\nstarttls = yes\n\n[connection]\ntree = LAB\n"},
      {"a rename takes its connection along",
       [](std::string_view t) { return SetTreeSection(t, "WORK", {}, "CORP"); },
       "# my directories\n[tree HOME]   ; the lab\nsource = home.ldif\n\n[tree WORK]\n"
       "; the company's server\nsource = ldaps://old.example.com   ; moved next year\n"
       "bind_dn = cn=me,dc=example,dc=com\ntimeout = 20\n\n"
       "[connection]\ntree = HOME\nprimary = yes\n[connection]   # corp\ntree = WORK\n"},
      {"a removed tree takes its section and its connection",
       [](std::string_view t) { return RemoveTreeSection(t, "corp"); },
       "# my directories\n[tree HOME]   ; the lab\nsource = home.ldif\n\n"
       "[connection]\ntree = HOME\nprimary = yes\n"},
  };
  // The rename case passes no keys at all, only the old name as the last argument, so nothing but
  // the header and the matching "tree =" line may change. The removal case asks for "corp" and
  // must still find [tree CORP]: tree names match whatever their case.
  for (const Case& c : cases) {
    std::string out = c.edit(kKept);
    EXPECT_EQ(out, c.expected) << c.name;
    // The result is not needed, only the check inside Parse: without it, an expected text that the
    // parser itself refuses would go unnoticed.
    Parse(out);
  }
}

// The writer must find a key wherever the parser reads one, or it would add a second line for it
// and the file would no longer load.
TEST(ConfigWriter, FindsKeysWhereverTheParserReadsThem) {
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"CRLF line ends", "[tree CORP]\r\nsource = ldap://old\r\n[connection]\r\ntree = CORP\r\n"},
      {"a tab in the header, no blanks around \"=\"",
       "[tree\tCORP]\nsource=ldap://old\n[connection]\ntree=CORP\n"},
      {"blanks inside the brackets, a key in capitals",
       "[ tree CORP ]\n  SOURCE = ldap://old\n[connection]\ntree = CORP\n"},
      {"a comment after a tab, a \"#\" inside a value",
       "[tree CORP]\nsource = ldap://old\t# old\n[connection]\ntree = CORP\nserver = a#b\n"},
      {"no end of line after the last key", "[connection]\ntree = CORP\n[tree CORP]\nsource = x.ldif"},
  };
  for (const Case& c : cases) {
    std::string out = SetTreeSection(c.text, "CORP", {{"source", "ldap://new"}});
    ClientConfig config;
    std::string error;
    ASSERT_EQ(ParseClientConfig(out, "client.ini", "/x", config, error), kOk)
        << c.name << ": " << error << "\n" << out;
    // Fatal, because the next line indexes trees[0]. A count of one also shows that a header such
    // as "[ tree CORP ]" was recognised and no second section was appended.
    ASSERT_EQ(config.trees.size(), 1u) << c.name;
    // The exact value also shows that neither the carriage return nor the comment after the tab
    // became part of it.
    EXPECT_EQ(config.trees[0].source, "ldap://new") << c.name;
    // The tree already has its connection, even where [connection] stands before the tree in the
    // file, so the edit must not add another.
    EXPECT_EQ(config.connections.size(), 1u) << c.name;
  }
}

TEST(ConfigWriter, TheFirstTreeOfANewFileIsPrimary) {
  // With no connection in the text yet, the new one gets "primary = yes", unlike LAB above. The
  // keys come out in the order given, and no blank line is put before the first section.
  std::string text = SetTreeSection("", "CORP", {{"source", "ldaps://h:636"}, {"base", "o=T"}});
  EXPECT_EQ(text, "[tree CORP]\nsource = ldaps://h:636\nbase = o=T\n\n[connection]\ntree = CORP\n"
                  "primary = yes\n");
  ClientConfig config = Parse(text);
  ASSERT_EQ(config.connections.size(), 1u);
  EXPECT_TRUE(config.connections[0].primary);
}

TEST(ConfigWriter, ValuesThatWouldNotReadBackAreRefused) {
  std::string why;
  // A ";" or "#" starts a comment only after a blank. "cn=a;b,o=T" therefore reads back whole,
  // while "cn=a ;b" would come back as "cn=a".
  EXPECT_TRUE(WritableValue("cn=a;b,o=T", why));
  EXPECT_FALSE(WritableValue("cn=a ;b", why));
  EXPECT_FALSE(WritableValue("cn=a #1", why));
  // The line break would end the value at "two" and leave "lines" as a line of its own.
  EXPECT_FALSE(WritableValue("two\nlines", why));
  // Blanks after "=" are not part of a value, so this would read back as "leading".
  EXPECT_FALSE(WritableValue(" leading", why));
}

TEST(ConfigWriter, WritesTheFileWholeOrNotAtAll) {
  TempDir dir;
  // Neither "conf" nor "quillmere" is made here, so the edit has to create the folders as well as
  // the file.
  std::string path = dir.Path() + "/conf/quillmere/client.ini";
  std::string error;
  ASSERT_EQ(EditConfigFile(
                path,
                [](std::string_view t) {
                  return SetTreeSection(t, "CORP", {{"source", "ldaps://h"}});
                },
                error),
            kOk)
      << error;
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a new configuration is its owner's alone";
  std::string before = ReadFileText(path);

  // A change that would not parse leaves the file as it was, and says why.
  EXPECT_EQ(EditConfigFile(
                path,
                [](std::string_view t) {
                  // SetTreeSection has no way to report a failure, so the refusal must come from
                  // checking the edited text before it replaces the file. The key itself is
                  // allowed, as "password = keyring" loads above; a literal password is not.
                  return SetTreeSection(t, "CORP", {{"password", "hunter2"}});
                },
                error),
            kErrBadConfig);
  EXPECT_NE(error.find("passwords are not kept"), std::string::npos) << error;
  EXPECT_EQ(ReadFileText(path), before);
}

// A file someone else put where the new configuration is written first is never written through
// (it may be a link to a file of the user's); a folder others can write to is refused, since they
// could swap the file itself.
TEST(ConfigWriter, WritesOnlyFilesOfItsOwnInAFolderOfItsOwn) {
  TempDir dir;
  std::string folder = dir.Path() + "/quillmere";
  std::string path = folder + "/client.ini";
  std::string error;
  auto edit = [&] {
    return EditConfigFile(
        path, [](std::string_view t) { return SetTreeSection(t, "CORP", {{"source", "ldaps://h"}}); },
        error);
  };
  ASSERT_EQ(edit(), kOk) << error;
  std::string victim = dir.Write("victim", "the user's own file\n");
  // The link sits at the name the new text is written to first. A writer that opened it and
  // followed it would overwrite the victim file.
  ASSERT_EQ(symlink(victim.c_str(), (path + ".new").c_str()), 0);
  // The edit must still succeed: something left at that name may not block later changes.
  EXPECT_EQ(edit(), kOk) << error;
  EXPECT_EQ(ReadFileText(victim), "the user's own file\n");

  // Write permission for the group is enough for a refusal, though the same folder was accepted a
  // moment ago.
  chmod(folder.c_str(), 0770);
  std::string before = ReadFileText(path);
  // This sets a key the file does not have yet. Repeating the first edit would give the same text,
  // and the comparison below could not tell a refused write from one that went through.
  EXPECT_EQ(EditConfigFile(
                path, [](std::string_view t) { return SetTreeSection(t, "CORP", {{"timeout", "5"}}); },
                error),
            kErrBadConfig);
  EXPECT_NE(error.find("others can write"), std::string::npos) << error;
  EXPECT_EQ(ReadFileText(path), before);
}

// Each tree's trusted certificate has a file of its own: names that a lossy spelling would make
// one ("A:B", "A B", "A_B") stay apart, and a file another tree trusts is never replaced.
TEST(ConfigWriter, TrustedCertificatesOfTwoTreesNeverShareAFile) {
  TempDir dir;
  std::string config = dir.Write("client.ini", "");
  // "A%3AB" is how "A:B" looks once percent-encoded, so it catches a scheme that escapes ":" but
  // leaves "%" as it is.
  const char* trees[] = {"A:B", "A B", "A_B", "A%3AB"};
  std::set<std::string> files;
  for (const char* tree : trees) {
    // The tree's name goes into the body, so each certificate differs and the file can be matched
    // to its tree.
    std::string pem = std::string("-----BEGIN CERTIFICATE-----\n") + tree +
                      "\n-----END CERTIFICATE-----\n";
    std::string file, error;
    ASSERT_EQ(StoreTrustedCertificate(config, tree, "", pem, file, error), kOk) << error;
    // insert() reports false when an earlier tree was already given this path.
    EXPECT_TRUE(files.insert(file).second) << tree << " shares " << file;
    EXPECT_EQ(ReadFileText(file), pem) << tree;
  }

  std::string theirs = dir.Write("trusted-MINE.pem", "theirs\n");
  // The ca_file is relative, so finding the clash means resolving it against the configuration's
  // folder before comparing it with the path meant for MINE.
  dir.Write("client.ini", "[tree OTHER]\nsource = ldaps://h\nca_file = trusted-MINE.pem\n");
  std::string file, error;
  EXPECT_NE(StoreTrustedCertificate(config, "MINE", "",
                                    "-----BEGIN CERTIFICATE-----\nx\n-----END CERTIFICATE-----\n",
                                    file, error),
            kOk);
  // The error has to name the tree that relies on the file, not just say that storing failed.
  EXPECT_NE(error.find("tree OTHER"), std::string::npos) << error;
  EXPECT_EQ(ReadFileText(theirs), "theirs\n");
}

}  // namespace
}  // namespace qm::test
