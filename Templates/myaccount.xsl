<?xml version="1.0" encoding="UTF-8"?>
<!-- The caller's own account: who is signed in, the own options and rights,
     and the server status for a global administrator. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>
  <xsl:include href="common/status.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$My account$]</xsl:with-param>
      <xsl:with-param name="scripts">chart.js</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <xsl:variable name="user" select="Document/User[@id = /root/Access/UserID]"/>
    <dl class="qm-facts">
      <dt>[$E-mail address$]</dt>
      <dd id="qm-account-email"><xsl:value-of select="Access/Email"/></dd>
      <xsl:if test="$user">
        <dt>[$Full name$]</dt>
        <dd id="qm-account-name"><xsl:value-of select="$user/RealName"/></dd>
      </xsl:if>
    </dl>
    <ul class="qm-links">
      <xsl:choose>
        <!-- The user form saves for administrators only; a user changes
             his password on his options page. -->
        <xsl:when test="Access/IsAdmin = '1' or Access/IsGlobalAdmin = '1'">
          <li><a id="qm-account-edit" href="Quillmere.dll?view=user_edit&amp;user={Access/UserID}">[$Change my name and password$]</a></li>
        </xsl:when>
        <xsl:otherwise>
          <li><a id="qm-account-edit" href="Quillmere.dll?view=user_settings&amp;user={Access/UserID}">[$Change my password and options$]</a></li>
        </xsl:otherwise>
      </xsl:choose>
    </ul>
    <xsl:call-template name="qm-settings-table">
      <xsl:with-param name="settings" select="Settings[@type = 'UserOptions']"/>
      <xsl:with-param name="caption">[$Your options$]</xsl:with-param>
      <xsl:with-param name="id">qm-own-options</xsl:with-param>
    </xsl:call-template>
    <xsl:call-template name="qm-settings-table">
      <xsl:with-param name="settings" select="Settings[@type = 'UserRights']"/>
      <xsl:with-param name="caption">[$Your rights$]</xsl:with-param>
      <xsl:with-param name="id">qm-own-rights</xsl:with-param>
    </xsl:call-template>
    <section class="qm-small-charts" aria-label="[$Reports$]">
      <figure class="qm-chart qm-small-chart" id="qm-account-inbound" data-qm-chart-kind="line" data-qm-table-label="[$Data table$]"
              data-qm-chart="Quillmere.dll?view=reports&amp;Type=Inbound&amp;MyAccount=1&amp;Dashboard=1&amp;Chart=1&amp;Results=1">
        <figcaption>[$Inbound messages$]</figcaption>
      </figure>
    </section>
    <xsl:call-template name="qm-server-status"/>
  </xsl:template>
</xsl:stylesheet>
