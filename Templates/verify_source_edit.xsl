<?xml version="1.0" encoding="UTF-8"?>
<!-- One verification source: its kind, host, port and log-on, whether it is
     a default source, the domains that use it, the directory settings of an
     LDAP or Active Directory source, and the re-verification of a domain's
     users. Posted by server_pages.js. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>
  <xsl:import href="server/pieces.xsl"/>

  <xsl:variable name="qm-source" select="/root/AuthServer[@id]"/>
  <xsl:variable name="qm-settings" select="/root/Settings/Setting"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Verification source$]</xsl:with-param>
      <xsl:with-param name="scripts">server_pages.js</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <!-- A directory setting's field; the first value of that name wins. -->
  <xsl:template name="qm-directory-field">
    <xsl:param name="name"/>
    <xsl:param name="label"/>
    <xsl:param name="type">text</xsl:param>
    <xsl:call-template name="qm-field">
      <xsl:with-param name="id">qm-source-<xsl:value-of select="$name"/></xsl:with-param>
      <xsl:with-param name="name" select="$name"/>
      <xsl:with-param name="label" select="$label"/>
      <xsl:with-param name="type" select="$type"/>
      <xsl:with-param name="value" select="($qm-settings[Name = $name])[1]/Value"/>
      <xsl:with-param name="autocomplete">off</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <xsl:variable name="s" select="$qm-source"/>
    <xsl:variable name="type">
      <xsl:choose><xsl:when test="$s"><xsl:value-of select="$s/@type"/></xsl:when><xsl:otherwise>3</xsl:otherwise></xsl:choose>
    </xsl:variable>
    <form id="qm-server-form" class="qm-form" method="post" action="Quillmere.dll?view=verify_source_edit&amp;POSTXML=1"
          data-qm-view="verify_source_edit" data-qm-id="{$s/@id}" data-qm-back="verify_source_list" data-saved="[$Settings saved.$]">
      <xsl:call-template name="qm-token-field"/>
      <xsl:call-template name="qm-field">
        <xsl:with-param name="id">qm-server-name</xsl:with-param>
        <xsl:with-param name="name">Name</xsl:with-param>
        <xsl:with-param name="label">[$Name$]</xsl:with-param>
        <xsl:with-param name="value" select="$s/Name"/>
      </xsl:call-template>
      <div class="qm-field">
        <label for="qm-source-type">[$Kind of source$]</label>
        <select id="qm-source-type" name="Type">
          <option value="1"><xsl:if test="$type = '1'"><xsl:attribute name="selected">selected</xsl:attribute></xsl:if>[$Vetto$]</option>
          <option value="3"><xsl:if test="$type = '3'"><xsl:attribute name="selected">selected</xsl:attribute></xsl:if>[$SMTP$]</option>
          <option value="4"><xsl:if test="$type = '4'"><xsl:attribute name="selected">selected</xsl:attribute></xsl:if>[$LDAP$]</option>
          <option value="5"><xsl:if test="$type = '5'"><xsl:attribute name="selected">selected</xsl:attribute></xsl:if>[$Active Directory$]</option>
        </select>
      </div>
      <xsl:call-template name="qm-field">
        <xsl:with-param name="id">qm-server-host</xsl:with-param>
        <xsl:with-param name="name">Host</xsl:with-param>
        <xsl:with-param name="label">[$Host$]</xsl:with-param>
        <xsl:with-param name="value" select="$s/Host"/>
      </xsl:call-template>
      <xsl:call-template name="qm-field">
        <xsl:with-param name="id">qm-server-port</xsl:with-param>
        <xsl:with-param name="name">Port</xsl:with-param>
        <xsl:with-param name="label">[$Port$]</xsl:with-param>
        <xsl:with-param name="type">number</xsl:with-param>
        <xsl:with-param name="value">
          <xsl:choose><xsl:when test="$s"><xsl:call-template name="qm-port"><xsl:with-param name="stored" select="$s/@port"/></xsl:call-template></xsl:when><xsl:otherwise>25</xsl:otherwise></xsl:choose>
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
      <fieldset id="qm-source-directory" data-qm-directory="4 5">
        <legend>[$Directory settings$]</legend>
        <xsl:call-template name="qm-directory-field">
          <xsl:with-param name="name">LDAPRootDN</xsl:with-param>
          <xsl:with-param name="label">[$Bind name$]</xsl:with-param>
        </xsl:call-template>
        <xsl:call-template name="qm-directory-field">
          <xsl:with-param name="name">LDAPRootPass</xsl:with-param>
          <xsl:with-param name="label">[$Bind password$]</xsl:with-param>
          <xsl:with-param name="type">password</xsl:with-param>
        </xsl:call-template>
        <xsl:call-template name="qm-directory-field">
          <xsl:with-param name="name">LDAPBaseEntry</xsl:with-param>
          <xsl:with-param name="label">[$Search base$]</xsl:with-param>
        </xsl:call-template>
        <xsl:call-template name="qm-directory-field">
          <xsl:with-param name="name">LDAPSearchFilter</xsl:with-param>
          <xsl:with-param name="label">[$Search filter$]</xsl:with-param>
        </xsl:call-template>
        <xsl:call-template name="qm-directory-field">
          <xsl:with-param name="name">LDAPSearchScope</xsl:with-param>
          <xsl:with-param name="label">[$Search scope$]</xsl:with-param>
        </xsl:call-template>
      </fieldset>
      <!-- A new one opened from a domain's list starts with that domain ticked. -->
      <xsl:call-template name="qm-domain-links">
        <xsl:with-param name="linked" select="$s/Domain | /root/Document/Domain[not($s) and normalize-space(Name) != '']"/>
      </xsl:call-template>
      <div class="qm-actions">
        <button type="submit" class="qm-button">[$Save$]</button>
      </div>
    </form>
    <form id="qm-reverify-form" class="qm-form" method="post" action="Quillmere.dll?view=verify_source_edit&amp;POSTXML=1"
          data-started="[$The re-verification has started.$]">
      <xsl:call-template name="qm-token-field"/>
      <div class="qm-field">
        <label for="qm-reverify-domain">[$Re-verify the users of$]</label>
        <select id="qm-reverify-domain" name="domain" class="qm-domain-choice">
          <option value="-1">[$All domains$]</option>
        </select>
      </div>
      <div class="qm-actions">
        <button type="submit" class="qm-button">[$Re-verify now$]</button>
      </div>
    </form>
  </xsl:template>
</xsl:stylesheet>
