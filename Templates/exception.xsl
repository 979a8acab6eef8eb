<?xml version="1.0" encoding="UTF-8"?>
<!-- The error page: the message of a failed request, with the way back. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">
        <xsl:choose>
          <xsl:when test="normalize-space(/root/Error/@Title) != ''"><xsl:value-of select="/root/Error/@Title"/></xsl:when>
          <xsl:otherwise>[$An error occurred$]</xsl:otherwise>
        </xsl:choose>
      </xsl:with-param>
      <xsl:with-param name="shape">single</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <p class="qm-actions">
      <a class="qm-button" href="Quillmere.dll?view=main" target="_top">[$Back to the start page$]</a>
    </p>
  </xsl:template>
</xsl:stylesheet>
