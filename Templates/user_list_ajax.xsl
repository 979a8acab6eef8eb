<?xml version="1.0" encoding="UTF-8"?>
<!-- The rows of the user list alone, which user_pages.js puts in place of
     the list's rows after an action. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="user_list.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Users$]</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <div id="qm-rows">
      <xsl:call-template name="qm-user-rows"/>
    </div>
  </xsl:template>
</xsl:stylesheet>
