<?xml version="1.0" encoding="UTF-8"?>
<!-- Landing page of the section "Setup": its pages by the caller's rights,
     each with what it is for, and the first domains by name, each opening
     its form. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>
  <xsl:include href="common/landing.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Setup$]</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <xsl:call-template name="qm-landing-list">
      <xsl:with-param name="pages">
        <page view="domain_list&amp;List=1" level="admin" text="[$Domains$]" about="[$The mail domains of this server, each with its users, mail servers and verification sources.$]"/>
        <page view="user_list&amp;List=1&amp;AliasSearch=" level="admin" text="[$Users$]" about="[$Find, add, switch off or delete users, and open their lists and quarantine.$]"/>
        <page view="admin_list&amp;List=1" level="admin" text="[$Administrators$]" about="[$Who may administer every domain or some of them.$]"/>
        <page view="user_options_config" level="admin" text="[$User rights and options$]" about="[$What users may do on this site, and their default options.$]"/>
        <page view="quarantine_options" level="admin" text="[$Quarantine options$]" about="[$How long quarantined mail is kept and when users get their quarantine report.$]"/>
        <page view="disclaimer_list&amp;List=1" level="admin" text="[$Disclaimers$]" about="[$Texts added to the mail that passes the server.$]"/>
        <page view="outbound_footer" level="admin" text="[$Outbound footers$]" about="[$A footer added to every message sent out.$]"/>
        <page view="sign_messages" level="admin" text="[$Message signing$]" about="[$Sign outgoing mail with DomainKeys and DKIM, and publish the keys.$]"/>
        <page view="custom_style_editor" level="admin" text="[$Logo images$]" about="[$The logos shown on this site and on its log-on page.$]"/>
        <page view="mail_server_list&amp;List=1&amp;domain=-1" level="global" text="[$Mail servers$]" about="[$The domains' own mail servers, to which inbound mail is delivered.$]"/>
        <page view="verify_source_list&amp;List=1&amp;domain=-1" level="global" text="[$Verification sources$]" about="[$Servers asked whether a recipient exists or a log-on is valid.$]"/>
        <page view="pop_accounts_list&amp;List=1&amp;domain=-1" level="global" text="[$POP3 accounts$]" about="[$Mailboxes on other servers whose mail is collected by POP3.$]"/>
        <page view="domain_auto_create" level="global" text="[$Automatic domain creation$]" about="[$Create a domain and its user when a verification source accepts an unknown log-on.$]"/>
        <page view="smtp_config" level="global" text="[$SMTP server$]" about="[$Ports, addresses and limits of the server that receives mail.$]"/>
        <page view="remote_delivery" level="global" text="[$Remote delivery$]" about="[$How mail for other servers goes out: directly or through a smart host.$]"/>
        <page view="http_config" level="global" text="[$Web server$]" about="[$Ports and addresses of this administration site.$]"/>
        <page view="ssl_config" level="global" text="[$TLS$]" about="[$Encrypted connections of the mail and web servers.$]"/>
        <page view="ssl_certificate" level="global" text="[$Server certificates$]" about="[$The certificates the servers present, and new ones.$]"/>
        <page view="directories" level="global" text="[$Working folders$]" about="[$Where the server keeps its queues, logs and other files.$]"/>
        <page view="diskspace" level="global" text="[$Disk space$]" about="[$When the server warns, and stops receiving, for lack of disk space.$]"/>
        <page view="archiving" level="global" text="[$Archiving$]" about="[$Which messages are kept in the archive, and for how long.$]"/>
        <page view="archives" level="global" text="[$Archives$]" about="[$The archive files kept so far.$]"/>
        <page view="backup" level="global" text="[$Backup$]" about="[$Back up the database to a file.$]"/>
        <page view="restore" level="global" text="[$Restore$]" about="[$Bring the database back from a backup file.$]"/>
        <page view="virus_updates" level="global" text="[$Virus updates$]" about="[$When the virus scanner fetches new signatures.$]"/>
        <page view="config" level="global" text="[$Configuration$]" about="[$Every setting of the server in one list, and the whole configuration as a file.$]"/>
        <page view="software_update" level="global" text="[$Software update$]" about="[$Whether a newer version is out, and installing it.$]"/>
      </xsl:with-param>
    </xsl:call-template>
    <xsl:if test="Domain">
      <h2 id="qm-setup-domains-head">[$Domains$]</h2>
      <ul id="qm-setup-domains" aria-labelledby="qm-setup-domains-head">
        <xsl:for-each select="Domain">
          <li><a href="Quillmere.dll?view=domain_edit&amp;id={@id}"><xsl:value-of select="Name"/></a></li>
        </xsl:for-each>
      </ul>
    </xsl:if>
  </xsl:template>
</xsl:stylesheet>
