<?xml version="1.0" encoding="UTF-8"?>
<!-- A user's own options, quarantine settings and password. Posted by
     user_pages.js as setting records; the password goes under the section
     "ChangePassword", which is never stored. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
                xmlns:exsl="http://exslt.org/common" exclude-result-prefixes="exsl">
  <xsl:import href="common/site.xsl"/>
  <xsl:include href="common/setting_fields.xsl"/>

  <xsl:variable name="qm-rights" select="/root/Settings[@type = 'UserRights']"/>

  <!-- The page's fields, as the page (CUser) names them and saves them
       alone: the settings the mail system reads from a user's own rows,
       and so his to set. A domain's setting such as its welcome mail is
       left out. The quarantine options come as they are in force for him
       (his own while he uses them, else his domain's), so that switching
       to his own starts from them. Where no value is in force a field
       shows its "start" (the language: the system's). A setting without
       start is shown only where it has a value. -->
  <xsl:variable name="qm-own" select="/root/OptionField"/>
  <!-- His own quarantine options are in force, as the page read his
       switch. -->
  <xsl:variable name="qm-own-quarantine" select="/root/OwnQuarantineOptions = '1'"/>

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
    <xsl:if test="User">
      <p id="qm-settings-user"><xsl:value-of select="concat(User/Mailbox, '@', User/DomainName)"/></p>
    </xsl:if>
    <form id="qm-user-settings" class="qm-form" method="post" action="Quillmere.dll?view=user_settings&amp;POSTXML=1"
          data-user="{/root/Document/URLPARAMETERS/USER}" data-saved="[$Settings saved.$]" data-password-saved="[$Settings saved, with the new password.$]">
      <xsl:call-template name="qm-token-field"/>
      <fieldset>
        <legend>[$Your options$]</legend>
        <xsl:call-template name="qm-own-fields">
          <xsl:with-param name="section">UserOptions</xsl:with-param>
        </xsl:call-template>
      </fieldset>
      <!-- Without the right the user's own quarantine rows, if any, are
           neither shown nor posted: the domain's options apply. -->
      <xsl:if test="$may-quarantine = '1'">
        <fieldset>
          <legend>[$Quarantine$]</legend>
          <p class="qm-note" id="qm-quarantine-in-force">
            <xsl:choose>
              <xsl:when test="$qm-own-quarantine">[$These are your own quarantine options, in force for you.$]</xsl:when>
              <xsl:otherwise>[$These are your domain's quarantine options, in force for you. Your own options start from them.$]</xsl:otherwise>
            </xsl:choose>
          </p>
          <!-- The options themselves are his to change only while his own
               are in force: until he ticks the switch they stay disabled
               (user_pages.js), and a disabled field is not posted. -->
          <xsl:call-template name="qm-own-fields">
            <xsl:with-param name="section">Quarantine</xsl:with-param>
            <xsl:with-param name="only">,OverideOptions,</xsl:with-param>
          </xsl:call-template>
          <xsl:if test="not($qm-own-quarantine)">
            <p class="qm-note" id="qm-quarantine-take-own">[$To change them, tick “Use your own quarantine options”.$]</p>
          </xsl:if>
          <fieldset id="qm-own-quarantine" aria-describedby="qm-quarantine-in-force">
            <xsl:if test="not($qm-own-quarantine)"><xsl:attribute name="disabled">disabled</xsl:attribute></xsl:if>
            <xsl:call-template name="qm-own-fields">
              <xsl:with-param name="section">Quarantine</xsl:with-param>
              <xsl:with-param name="skip">,OverideOptions,LastReportSent,</xsl:with-param>
            </xsl:call-template>
          </fieldset>
          <!-- The time of his last report is his own whichever options apply. -->
          <xsl:call-template name="qm-own-fields">
            <xsl:with-param name="section">Quarantine</xsl:with-param>
            <xsl:with-param name="only">,LastReportSent,</xsl:with-param>
          </xsl:call-template>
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

  <!-- The fields of the section's settings of $qm-own (context: root),
       each with the user's value, else its start; "only" and "skip" are
       lists of names (",A,B,") to keep or to leave out. -->
  <xsl:template name="qm-own-fields">
    <xsl:param name="section"/>
    <xsl:param name="only"/>
    <xsl:param name="skip"/>
    <xsl:variable name="stored" select="Settings[@type = $section]"/>
    <!-- Without the right his spam filter switch is neither shown nor posted. -->
    <xsl:variable name="may-spam-filter"><xsl:call-template name="qm-right"><xsl:with-param name="name">AllowDisableSpamFilter</xsl:with-param></xsl:call-template></xsl:variable>
    <xsl:variable name="tree">
      <Settings type="{$section}">
        <xsl:copy-of select="$stored/@domain | $stored/@id"/>
        <xsl:for-each select="$qm-own[@section = $section][not(@name = 'DisableSpamFilter' and $may-spam-filter = '0')][$only = '' or contains($only, concat(',', @name, ','))][not(contains($skip, concat(',', @name, ',')))]">
          <xsl:variable name="row" select="$stored/Setting[Name = current()/@name][1]"/>
          <xsl:choose>
            <xsl:when test="$row/Value != '' or ($row and not(@start))"><xsl:copy-of select="$row"/></xsl:when>
            <xsl:when test="@start">
              <Setting id="0"><Name><xsl:value-of select="@name"/></Name><Value><xsl:value-of select="@start"/></Value></Setting>
            </xsl:when>
          </xsl:choose>
        </xsl:for-each>
      </Settings>
    </xsl:variable>
    <xsl:for-each select="exsl:node-set($tree)/Settings">
      <xsl:call-template name="qm-section-fields"/>
    </xsl:for-each>
  </xsl:template>
</xsl:stylesheet>
