<?xml version="1.0" encoding="UTF-8"?>
<!-- One of the domains' own mail servers: its name, host, port and log-on,
     whether it is a default server, the domains it serves, and a test of
     its settings. Posted by server_pages.js. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>
  <xsl:import href="server/pieces.xsl"/>

  <xsl:variable name="qm-server" select="/root/MailServer[@id]"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Mail server$]</xsl:with-param>
      <xsl:with-param name="scripts">server_pages.js</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <xsl:variable name="s" select="$qm-server"/>
    <form id="qm-server-form" class="qm-form" method="post" action="Quillmere.dll?view=mail_server_edit&amp;POSTXML=1"
          data-qm-view="mail_server_edit" data-qm-id="{$s/@id}" data-qm-back="mail_server_list" data-saved="[$Settings saved.$]">
      <xsl:call-template name="qm-token-field"/>
      <xsl:call-template name="qm-field">
        <xsl:with-param name="id">qm-server-name</xsl:with-param>
        <xsl:with-param name="name">Name</xsl:with-param>
        <xsl:with-param name="label">[$Name$]</xsl:with-param>
        <xsl:with-param name="value" select="$s/Name"/>
      </xsl:call-template>
      <xsl:call-template name="qm-field">
        <xsl:with-param name="id">qm-server-host</xsl:with-param>
        <xsl:with-param name="name">Server</xsl:with-param>
        <xsl:with-param name="label">[$Server$]</xsl:with-param>
        <xsl:with-param name="value" select="$s/Server"/>
      </xsl:call-template>
      <xsl:call-template name="qm-field">
        <xsl:with-param name="id">qm-server-port</xsl:with-param>
        <xsl:with-param name="name">Port</xsl:with-param>
        <xsl:with-param name="label">[$Port$]</xsl:with-param>
        <xsl:with-param name="type">number</xsl:with-param>
        <xsl:with-param name="value">
          <xsl:choose><xsl:when test="$s"><xsl:call-template name="qm-port"><xsl:with-param name="stored" select="$s/@smtpport"/></xsl:call-template></xsl:when><xsl:otherwise>25</xsl:otherwise></xsl:choose>
        </xsl:with-param>
      </xsl:call-template>
      <xsl:call-template name="qm-auth-fields">
        <xsl:with-param name="require" select="$s/@requireauth"/>
        <xsl:with-param name="logon" select="$s/AuthLogon"/>
        <xsl:with-param name="password" select="$s/AuthPassword"/>
      </xsl:call-template>
      <xsl:call-template name="qm-check">
        <xsl:with-param name="id">qm-server-default</xsl:with-param>
        <xsl:with-param name="name">IsDefaultServer</xsl:with-param>
        <xsl:with-param name="label">[$Default for domains without their own$]</xsl:with-param>
        <xsl:with-param name="checked" select="$s/@default"/>
      </xsl:call-template>
      <!-- A new one opened from a domain's list starts with that domain ticked. -->
      <xsl:call-template name="qm-domain-links">
        <xsl:with-param name="linked" select="$s/Domain | /root/Document/Domain[not($s) and normalize-space(Name) != '']"/>
      </xsl:call-template>
      <div class="qm-actions">
        <button type="submit" class="qm-button">[$Save$]</button>
        <button type="button" class="qm-button" data-qm-action="TestNow">[$Test now$]</button>
      </div>
    </form>
    <xsl:call-template name="qm-test-result"/>
  </xsl:template>
</xsl:stylesheet>
