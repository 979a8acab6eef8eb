<?xml version="1.0" encoding="UTF-8"?>
<!-- Every Sieve script in the order the rule manager runs them: switch,
     delete and reorder (buttons, so the keyboard can do it). -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>
  <xsl:import href="rules/scripts.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Rules$]</xsl:with-param>
      <xsl:with-param name="scripts">rule_pages.js</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <p><a id="qm-new-script" class="qm-button" href="Quillmere.dll?view=sieve_editor&amp;script_id=0">[$New script$]</a></p>
    <div id="qm-rules" data-qm-rules="rules_list_ajax">
      <div id="qm-rows"><xsl:call-template name="qm-script-rows"/></div>
    </div>
  </xsl:template>
</xsl:stylesheet>
