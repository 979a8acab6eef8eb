<?xml version="1.0" encoding="UTF-8"?>
<!-- The IP shield: its global settings (the shared form rows) and the
     domains with the addresses their mail may come from. Pairs are added
     and changed in ip_shield_editor; rule_pages.js deletes them. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>
  <xsl:import href="rules/shield.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$IP shield$]</xsl:with-param>
      <xsl:with-param name="scripts">rule_pages.js</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <xsl:variable name="settings" select="Settings[@type = 'IpShield']"/>
    <section id="qm-ipshield-settings" aria-labelledby="qm-ipshield-settings-title">
      <h2 id="qm-ipshield-settings-title">[$Settings$]</h2>
      <xsl:call-template name="qm-settings-form">
        <xsl:with-param name="settings" select="$settings"/>
        <xsl:with-param name="view">ip_shielding</xsl:with-param>
        <xsl:with-param name="fields">
          <xsl:for-each select="$settings/Setting[Name = 'Enable']"><xsl:call-template name="qm-setting-check"><xsl:with-param name="label">[$Switch the shield on$]</xsl:with-param></xsl:call-template></xsl:for-each>
          <xsl:for-each select="$settings/Setting[Name = 'ExcludeLocal']"><xsl:call-template name="qm-setting-check"><xsl:with-param name="label">[$Leave out mail to local recipients$]</xsl:with-param></xsl:call-template></xsl:for-each>
          <xsl:for-each select="$settings/Setting[Name = 'ExcludeTrusted']"><xsl:call-template name="qm-setting-check"><xsl:with-param name="label">[$Leave out trusted clients$]</xsl:with-param></xsl:call-template></xsl:for-each>
          <xsl:for-each select="$settings/Setting[Name = 'ExcludeAuth']"><xsl:call-template name="qm-setting-check"><xsl:with-param name="label">[$Leave out authenticated clients$]</xsl:with-param></xsl:call-template></xsl:for-each>
        </xsl:with-param>
      </xsl:call-template>
    </section>
    <section id="qm-ipshield" aria-labelledby="qm-ipshield-title">
      <h2 id="qm-ipshield-title">[$Shielded domains$]</h2>
      <p><a id="qm-ipshield-new" class="qm-button" href="Quillmere.dll?view=ip_shield_editor">[$Add$]</a></p>
      <div id="qm-rows"><xsl:call-template name="qm-shield-rows"/></div>
    </section>
  </xsl:template>
</xsl:stylesheet>
