<?xml version="1.0" encoding="UTF-8"?>
<!-- A user's own options, quarantine settings and password. Posted by
     user_pages.js as setting records; the password goes under the section
     "ChangePassword", which is never stored. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
                xmlns:exsl="http://exslt.org/common" exclude-result-prefixes="exsl">
  <xsl:import href="common/site.xsl"/>
  <xsl:include href="common/setting_fields.xsl"/>

  <xsl:variable name="qm-rights" select="/root/Settings[@type = 'UserRights']"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$User options$]</xsl:with-param>
      <xsl:with-param name="scripts">user_pages.js</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <!-- Whether a right of the domain holds (missing counts as allowed). -->
  <xsl:template name="qm-right">
    <xsl:param name="name"/>
    <xsl:variable name="value" select="$qm-rights/Setting[Name = $name]/Value"/>
    <xsl:choose>
      <xsl:when test="/root/Access/IsAdmin = '1' or not($value) or translate(substring($value, 1, 1), 'y', 'Y') = 'Y' or substring($value, 1, 1) = '1'">1</xsl:when>
      <xsl:otherwise>0</xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <xsl:variable name="may-password"><xsl:call-template name="qm-right"><xsl:with-param name="name">AllowPasswordModification</xsl:with-param></xsl:call-template></xsl:variable>
    <xsl:variable name="may-quarantine"><xsl:call-template name="qm-right"><xsl:with-param name="name">AllowQuarantineConfig</xsl:with-param></xsl:call-template></xsl:variable>
    <xsl:variable name="options" select="Settings[@type = 'UserOptions']"/>
    <xsl:if test="User">
      <p id="qm-settings-user"><xsl:value-of select="concat(User/Mailbox, '@', User/DomainName)"/></p>
    </xsl:if>
    <form id="qm-user-settings" class="qm-form" method="post" action="Quillmere.dll?view=user_settings&amp;POSTXML=1"
          data-user="{/root/Document/URLPARAMETERS/USER}" data-saved="[$Settings saved.$]">
      <xsl:call-template name="qm-token-field"/>
      <fieldset>
        <legend>[$Your options$]</legend>
        <!-- The language is always offered: the user's own, else the
             system's, posted as a record of its own (no row id). -->
        <xsl:variable name="language-tree">
          <Settings type="UserOptions" domain="0">
            <Setting id="0">
              <Name>Language</Name>
              <Value>
                <xsl:choose>
                  <xsl:when test="$options/Setting[Name = 'Language']/Value != ''"><xsl:value-of select="$options/Setting[Name = 'Language']/Value"/></xsl:when>
                  <xsl:otherwise><xsl:value-of select="SystemLanguage"/></xsl:otherwise>
                </xsl:choose>
              </Value>
            </Setting>
          </Settings>
        </xsl:variable>
        <xsl:for-each select="exsl:node-set($language-tree)/Settings/Setting">
          <xsl:call-template name="qm-setting-field"/>
        </xsl:for-each>
        <xsl:for-each select="$options">
          <xsl:call-template name="qm-section-fields">
            <xsl:with-param name="skip">,Language,</xsl:with-param>
          </xsl:call-template>
        </xsl:for-each>
      </fieldset>
      <xsl:if test="$may-quarantine = '1' and Settings[@type = 'Quarantine']/Setting">
        <fieldset>
          <legend>[$Quarantine$]</legend>
          <xsl:for-each select="Settings[@type = 'Quarantine']">
            <xsl:call-template name="qm-section-fields"/>
          </xsl:for-each>
        </fieldset>
      </xsl:if>
      <xsl:if test="$may-password = '1'">
        <fieldset>
          <legend>[$Change the password$]</legend>
          <div class="qm-field">
            <label for="qm-new-password">[$New password$]</label>
            <input type="password" id="qm-new-password" name="Password" data-section="ChangePassword" autocomplete="new-password"/>
          </div>
          <div class="qm-field">
            <label for="qm-confirm-password">[$Confirm password$]</label>
            <input type="password" id="qm-confirm-password" name="PasswordConfirm" data-section="ChangePassword" autocomplete="new-password"/>
          </div>
        </fieldset>
      </xsl:if>
      <div class="qm-actions">
        <button type="submit" class="qm-button">[$Save$]</button>
      </div>
    </form>
  </xsl:template>
</xsl:stylesheet>
