<?xml version="1.0" encoding="UTF-8"?>
<!-- The error page: the message of a failed request, with the way back. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <!-- The server's Title is text 1149 in the system language; the same
           phrase here comes in the caller's language. -->
      <xsl:with-param name="title">[$An error occurred$]</xsl:with-param>
      <xsl:with-param name="shape">single</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <p class="qm-actions">
      <a class="qm-button" href="Quillmere.dll?view=main" target="_top">[$Back to the start page$]</a>
    </p>
  </xsl:template>
</xsl:stylesheet>
